/*
 * Binds the shared document class to the query's root name, argument element and template, and
 * implements the interface's factories. Default construction passes a null text down, which
 * selects the template; a non-null text is parsed and may throw.
 */
#include "XMLDOService/CXMLDOQuery.h"

namespace kavra {

using ostrix::CStringRef;

CXMLDOQuery::CXMLDOQuery() : CXMLDOQuery(CStringRef()) {}

CXMLDOQuery::CXMLDOQuery(const CStringRef& xml)
    : _document(kEntityName, kArgumentElementStr, kTemplate, xml) {}

CStringRef CXMLDOQuery::entityName() const { return ostrix::CSTR(kEntityName); }

CStringRef CXMLDOQuery::toXMLString(bool withHeader) const {
  return _document.toXMLString(withHeader);
}

void CXMLDOQuery::fromXMLString(const CStringRef& xml) { _document.fromXMLString(xml); }

IXMLDOQueryRef IXMLDOQuery::New() { return IXMLDOQueryRef(new CXMLDOQuery()); }

IXMLDOQueryRef IXMLDOQuery::New(const CStringRef& xml) {
  return IXMLDOQueryRef(new CXMLDOQuery(xml));
}

}  // namespace kavra
