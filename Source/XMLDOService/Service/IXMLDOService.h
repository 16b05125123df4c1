// The operations of an XML query service: those of every remote service, and one more that
// answers a query document with a result document.
#pragma once

#include "DOService/Service/IDOService.h"
#include "Ostrix/KavraExport.h"
#include "XMLDOService/IXMLDOQuery.h"
#include "XMLDOService/IXMLDOResult.h"

namespace kavra {

// Implemented by the server (CXMLDOServer, which answers from its method table) and by the
// client (CXMLDOClient, which sends the query to a server). IDOService is a virtual base, as
// for every service interface.
class KAVRA_EXPORT IXMLDOService : public virtual IDOService {
 public:
  // Answers `query`: a result carrying the query's method and what the method gave. Throws
  // what the method threw; CParamException "method <m> not found in service <kind> with id
  // <id>" when the service has no such method.
  virtual IXMLDOResultRef doQuery(const IXMLDOQueryRef& query) = 0;

  ~IXMLDOService() override = default;

 protected:
  IXMLDOService() = default;
  IXMLDOService(const IXMLDOService&) = default;
  IXMLDOService& operator=(const IXMLDOService&) = default;
};

}  // namespace kavra
