// The client of an XML query service: a CDOClient that also sends query documents to the
// server and gives back its result documents.
#pragma once

#include "DOService/Client/CDOClient.h"
#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"
#include "XMLDOService/Service/IXMLDOService.h"

namespace kavra {

// Use:
//   CXMLDOClient client(ostrix::CSTR("render.farm"));
//   client.connect(url, key);                       // connect and authenticate
//   IXMLDOResultRef r = client.doQuery("jobs", ostrix::CSTR("running"));
//   r->result();                                    // the method's text or markup
//
// Everything else (connecting, keys, capture, status, discovery of servers with
// startListening and listen) is CDOClient's.
//
// Threads: no lock; one thread at a time. doQuery blocks until the server answers, at most the
// connection's reply timeout.
class KAVRA_EXPORT CXMLDOClient : public IXMLDOService, public CDOClient {
 public:
  // A client for services of `kind` (null: the empty kind) that speak PXMLDOService. Not
  // connected.
  explicit CXMLDOClient(const ostrix::CStringRef& kind);
  ~CXMLDOClient() override;

  // Sends `query` to the server and returns its result. Throws, without sending anything,
  // CDOException 0xFE010700 "client not connected" / 0xFE010800 "client not authenticated",
  // and CNullPointerException "Error: query is null!". Throws the server's exception with its
  // kind and message when the server answers with one (CParamException "method <m> not found
  // in service <kind> with id <id>" for a method it does not have, or what the method threw);
  // CNSException when the connection fails (time-out, dead server).
  IXMLDOResultRef doQuery(const IXMLDOQueryRef& query) override;
  // A new query of `method` (null: none) with `argument` (text, or XML markup that reaches the
  // method as the same markup), sent as doQuery(query).
  IXMLDOResultRef doQuery(const ostrix::CStringRef& method, const ostrix::CStringRef& argument);
  IXMLDOResultRef doQuery(const char* method, const ostrix::CStringRef& argument);
};

}  // namespace kavra
