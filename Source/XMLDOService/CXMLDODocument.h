// What the query and the result documents share: one parsed document whose root element holds
// a <method> element and one content element (<arg> or <result>).
#pragma once

#include "Ostrix/CString.h"
#include "Ostrix/CXMLService.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

// The parsed document of a CXMLDOQuery or CXMLDOResult, never null. The names and the template
// are string constants of those classes and must outlive it. Missing <method> or content
// elements read as null and are made by the setters, so that any document with the right root
// element can be read and changed.
//
// Not thread-safe: one thread at a time.
class KAVRA_EXPORT CXMLDODocument {
 public:
  // The element of the method's name, in both documents.
  static constexpr const char* kMethodElementStr = "method";

  // The document `xml` holds, read as fromXMLString does; a null text gives `templateText`,
  // whose layout is not content: its method and content elements start empty.
  CXMLDODocument(const char* entityName, const char* contentName, const char* templateText,
                 const ostrix::CStringRef& xml);
  CXMLDODocument(const CXMLDODocument&) = delete;
  CXMLDODocument& operator=(const CXMLDODocument&) = delete;

  // The root element (named entityName); never null.
  ostrix::CXMLServiceRef root() const;
  // The root's <method> / content element; null when the document has none.
  ostrix::CXMLServiceRef methodNode() const;
  ostrix::CXMLServiceRef contentNode() const;

  ostrix::CStringRef method() const;
  void setMethod(const ostrix::CStringRef& method);
  ostrix::CStringRef content() const;
  void setContent(const ostrix::CStringRef& content);

  // The whole document (withHeader), or the root element alone.
  ostrix::CStringRef toXMLString(bool withHeader) const;
  // Replaces the document by the one `xml` holds: adds the XML declaration when it lacks one,
  // parses it, and keeps it when its element is the root. Throws CNullPointerException
  // "Error: root is null!" when it is not, CNullPointerException for a null text and
  // CParamException for text that does not parse; the document is then unchanged.
  void fromXMLString(const ostrix::CStringRef& xml);

 private:
  ostrix::CXMLServiceRef child(const char* name) const;
  ostrix::CXMLServiceRef childOrNew(const char* name);

  const char* const _entityName;
  const char* const _contentName;
  ostrix::CXMLServiceRef _document;
};

}  // namespace kavra
