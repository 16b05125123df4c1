/*
 * Binds the shared document class to the result's names and template, and builds results that are
 * empty, read from text, or started for a query.
 */
#include "XMLDOService/CXMLDOResult.h"

#include "Ostrix/CException.h"

namespace kavra {

using ostrix::CStringRef;

CXMLDOResult::CXMLDOResult() : CXMLDOResult(CStringRef()) {}

CXMLDOResult::CXMLDOResult(const CStringRef& xml)
    : _document(kEntityName, kResultElementStr, kTemplate, xml) {}

CStringRef CXMLDOResult::entityName() const { return ostrix::CSTR(kEntityName); }

CStringRef CXMLDOResult::toXMLString(bool withHeader) const {
  return _document.toXMLString(withHeader);
}

void CXMLDOResult::fromXMLString(const CStringRef& xml) { _document.fromXMLString(xml); }

IXMLDOResultRef IXMLDOResult::New() { return IXMLDOResultRef(new CXMLDOResult()); }

IXMLDOResultRef IXMLDOResult::New(const IXMLDOQueryRef& query) {
  if (!query) throw ostrix::CNullPointerException("Error: query is null!");
  IXMLDOResultRef result(new CXMLDOResult());
  // Carries over the method name and not the argument. A query without a method element gives null
  // here, which setMethod stores as an empty element.
  result->setMethod(query->method());
  return result;
}

IXMLDOResultRef IXMLDOResult::New(const CStringRef& xml) {
  return IXMLDOResultRef(new CXMLDOResult(xml));
}

}  // namespace kavra
