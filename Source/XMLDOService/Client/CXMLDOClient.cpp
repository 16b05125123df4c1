/*
 * Turns a query into text, sends it as the one argument of a remote call, and parses the reply
 * from that same argument slot. The overloads taking a method name build a query document first
 * and end in the same call.
 */
#include "XMLDOService/Client/CXMLDOClient.h"

#include "Ostrix/CException.h"
#include "XMLDOService/Service/PXMLDOService.h"

namespace kavra {

using ostrix::CStringRef;

CXMLDOClient::CXMLDOClient(const CStringRef& kind) : CDOClient(PXMLDOService::protocol(), kind) {}

CXMLDOClient::~CXMLDOClient() = default;

IXMLDOResultRef CXMLDOClient::doQuery(const IXMLDOQueryRef& query) {
  requireAuthenticatedConnection();
  if (!query) throw ostrix::CNullPointerException("Error: query is null!");
  CRemoteArguments arguments{CRemoteValue::text(query->toXMLString(true))};
  sendMessage(PXMLDOService::kDoQuery, arguments);
  // Slot 0 now holds the reply in place of the request; a null string there would give an empty
  // result built from the template.
  return IXMLDOResult::New(arguments[0].stringValue());
}

IXMLDOResultRef CXMLDOClient::doQuery(const CStringRef& method, const CStringRef& argument) {
  IXMLDOQueryRef query = IXMLDOQuery::New();
  query->setMethod(method);
  query->setArgument(argument);
  return doQuery(query);
}

IXMLDOResultRef CXMLDOClient::doQuery(const char* method, const CStringRef& argument) {
  return doQuery(method ? ostrix::CSTR(method) : CStringRef(), argument);
}

}  // namespace kavra
