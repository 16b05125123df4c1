// The object an XML query server vends on its connections: every PDOService method, as
// CDOService answers them, and "doQuery:", forwarded to the server's IXMLDOService.
#pragma once

#include "DOService/Service/CDOService.h"
#include "DOService/Service/DOString.h"
#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"
#include "XMLDOService/Service/IXMLDOService.h"

namespace kavra {

class CXMLDOService;
using CXMLDOServiceRef = ostrix::TSharedRef<CXMLDOService>;

// doQuery: on a connection that has not authenticated returns the text of CDOException
// 0xFE010800 "client not authenticated" and leaves the document as it was. Otherwise it reads
// the query from the text, calls the service's doQuery and writes the result document's text
// (with the XML declaration) back; any failure (a text that is no query, a method that is not
// there, a method that throws) comes back as its error text.
//
// Threads: as CDOService.
class KAVRA_EXPORT CXMLDOService : public CDOService {
 public:
  // Serves `service` (not owned; the server that vends this object outlives it).
  static CXMLDOServiceRef newWithService(IXMLDOService* service);

  // The service as an IXMLDOService. Throws CNullPointerException "Error: Could not cast to
  // IXMLDOService*!" when there is none or it is not one.
  IXMLDOService* getService() const;

  // IRemoteObject: PXMLDOService.
  const CRemoteProtocol& remoteProtocol() const override;
  CRemoteValue performSelector(const CRemoteMethod& method, CRemoteArguments& arguments) override;

  // The query method on behalf of the current connection: null when the query was answered
  // (its result in `document`), else the error text, `document` untouched.
  ostrix::CStringRef doQuery(DOString& document);

 protected:
  explicit CXMLDOService(IXMLDOService* service);
};

}  // namespace kavra
