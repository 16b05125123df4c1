// Small helpers over CXMLService and CURL shared by the XML formats of the system: attributes
// that may be absent, element content that may be text or markup, URLs as attribute text.
#pragma once

#include "Ostrix/CString.h"
#include "Ostrix/CURL.h"
#include "Ostrix/CXMLService.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

class KAVRA_EXPORT CXMLUtils {
 public:
  // The attribute's text, or null when the element has no such attribute.
  // Throws CNullPointerException for a null node.
  static ostrix::CStringRef getAttribute(const ostrix::CXMLServiceRef& node, ostrix::CXMLName name);
  // Writes the attribute; a null value removes it, so that it reads back as null.
  // Throws CNullPointerException for a null node, CParamException for an empty name or a value
  // with a NUL byte.
  static void setAttribute(const ostrix::CXMLServiceRef& node, ostrix::CXMLName name,
                           const ostrix::CStringRef& value);

  // The element's content: its markup when it has child elements ("<a>x</a> and <b/>"),
  // otherwise its text; null when it is empty. Throws CNullPointerException for a null node.
  static ostrix::CStringRef getValueOrNode(const ostrix::CXMLServiceRef& node);
  // Replaces the element's content: a value that parses as XML content holding at least one
  // element is stored as that markup (and so read back as the same markup), any other value
  // as text (escaped as XML requires); null empties the element.
  // Throws CNullPointerException for a null node.
  static void setValueOrNode(const ostrix::CXMLServiceRef& node, const ostrix::CStringRef& value);

  // A URL made from the text (possibly one that is not valid, see CURL); null for null text.
  static CURLRef stringToURL(const ostrix::CStringRef& text);
  // The URL's text (CURL::getString); null for a null URL.
  static ostrix::CStringRef urlToString(const CURLRef& url);
};

}  // namespace kavra
