#include "KavraSupport/CXMLUtils.h"

#include "Ostrix/CException.h"

using ostrix::CStringRef;
using ostrix::CXMLName;
using ostrix::CXMLServiceRef;

namespace kavra {

CStringRef CXMLUtils::getAttribute(const CXMLServiceRef& node, CXMLName name) {
  return node->getAttributeValueAsString(name, nullptr);
}

void CXMLUtils::setAttribute(const CXMLServiceRef& node, CXMLName name, const CStringRef& value) {
  if (value) node->setAttributeValue(name, value);
  else node->removeAttribute(name);
}

CStringRef CXMLUtils::getValueOrNode(const CXMLServiceRef& node) {
  if (node->hasChildElements()) return node->copyContentToCString();
  return node->getValueAsString(nullptr);
}

void CXMLUtils::setValueOrNode(const CXMLServiceRef& node, const CStringRef& value) {
  if (value && value->view().find('<') != std::string_view::npos) {
    // Markup only when it really is markup: text such as "a < b", or markup without an
    // element, stays text. A refused parse leaves the content as it was.
    try {
      node->replaceContent(value);
      if (node->hasChildElements()) return;
    } catch (const ostrix::CParamException&) {
    }
  }
  node->replaceValue(value);
}

CURLRef CXMLUtils::stringToURL(const CStringRef& text) {
  return text ? CURL::New(text) : CURLRef();
}

CStringRef CXMLUtils::urlToString(const CURLRef& url) {
  return url ? url->getString() : CStringRef();
}

}  // namespace kavra
