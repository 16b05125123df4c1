/*
 * Answers a remote query by unpacking its text argument, passing the parsed query to the served
 * object and writing the result text back into the same argument. The return value carries the
 * error text, with null meaning success. Selectors other than the query go to the base class.
 */
#include "XMLDOService/Service/CXMLDOService.h"

#include "Ostrix/CException.h"
#include "XMLDOService/Service/PXMLDOService.h"

namespace kavra {

using ostrix::CStringRef;

CXMLDOService::CXMLDOService(IXMLDOService* service) : CDOService(service) {}

CXMLDOServiceRef CXMLDOService::newWithService(IXMLDOService* service) {
  return CXMLDOServiceRef(new CXMLDOService(service));
}

IXMLDOService* CXMLDOService::getService() const {
  auto* xml = dynamic_cast<IXMLDOService*>(service());
  if (!xml) throw ostrix::CNullPointerException("Error: Could not cast to IXMLDOService*!");
  return xml;
}

const CRemoteProtocol& CXMLDOService::remoteProtocol() const {
  return *PXMLDOService::protocol();
}

CStringRef CXMLDOService::doQuery(DOString& document) {
  return perform(true, [&] {
    IXMLDOResultRef result = getService()->doQuery(IXMLDOQuery::New(document.text));
    // Assigned last, once the query has run and its result is serialized, so a throw before this
    // leaves the request text in document.
    document.text = result ? result->toXMLString(true) : CStringRef();
  });
}

CRemoteValue CXMLDOService::performSelector(const CRemoteMethod& method,
                                            CRemoteArguments& arguments) {
  if (method.index() != PXMLDOService::kDoQueryMethod) {
    return CDOService::performSelector(method, arguments);
  }
  DOString document = DOString::fromRemoteValue(arguments[0]);
  CStringRef error = doQuery(document);
  // On failure slot 0 keeps the request, and the returned error text alone tells the caller.
  if (!error) arguments[0] = document.toRemoteValue();
  return CRemoteValue::text(error);
}

}  // namespace kavra
