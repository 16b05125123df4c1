// XML documents and elements of the library: parse text, read and change one node, write it
// back as text. Built on pugixml, which this header keeps out of sight.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Ostrix/CSharedObject.h"
#include "Ostrix/CString.h"
#include "Ostrix/CXMLAttributePair.h"
#include "Ostrix/KavraExport.h"

namespace pugi {
class xml_document;
struct xml_node_struct;
}  // namespace pugi

namespace ostrix {

class CXMLService;
using CXMLServiceRef = TSharedRef<CXMLService>;

// The name of an element or attribute, taken from a C string or a CString without copying.
// It only borrows the text: use it for the call it is passed to. A null name matches nothing.
class KAVRA_EXPORT CXMLName {
 public:
  CXMLName(const char* name) noexcept : _name(name) {}
  CXMLName(const CStringRef& name) noexcept : _name(name ? name->getCharPtr() : nullptr) {}
  CXMLName(const std::string& name) noexcept : _name(name.c_str()) {}
  const char* c_str() const noexcept { return _name; }
  bool isNull() const noexcept { return _name == nullptr || *_name == '\0'; }

 private:
  const char* _name;
};

// One node of a parsed XML document: the document itself or one of its elements.
//
// Parsing accepts well-formed XML 1.0 text in UTF-8 of at most kMaxTextBytes bytes. Document
// type declarations are refused, and no entity other than the five predefined ones and
// character references is ever expanded, so text from the network can neither read files nor
// grow without bound. Comments and processing instructions are dropped; text that consists only
// of white space is kept when it is the only content of its element (so a value of blanks
// survives a round trip) and dropped between elements (layout).
//
// The nodes that getChildByName and getChildren return share their document with this node:
// changes through one are seen through the others, and the document lives as long as any of
// them. The copy constructor makes an independent deep copy.
//
// Thread safety: nodes of one document must not be used from several threads at once; nodes
// of different documents are independent.
class KAVRA_EXPORT CXMLService : public CSharedObject {
 public:
  // The largest text (in UTF-8 bytes) that is parsed; larger text is refused before parsing.
  static constexpr std::size_t kMaxTextBytes = 4 * 1024 * 1024;
  // The declaration that begins every document this library writes.
  static constexpr const char* kDocumentHeader =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

  // Parses a whole document (a declaration is optional). Throws CParamException naming the
  // problem and its byte offset for text that is not well-formed, that has no element, that
  // has a document type declaration or that is larger than kMaxTextBytes;
  // CNullPointerException for a null text.
  explicit CXMLService(const CStringRef& xml);
  explicit CXMLService(const char* xml);
  CXMLService(const char* bytes, std::size_t length);
  // A deep copy of `other`: a new document holding a copy of the other's document or element.
  CXMLService(const CXMLService& other);
  CXMLService& operator=(const CXMLService&) = delete;
  ~CXMLService() override;

  // Whether this node is a whole document rather than an element.
  bool isDocument() const noexcept;
  // The element's name; the empty text for a document.
  CStringRef getName() const;

  // The first child element of that name, or null when there is none.
  CXMLServiceRef getChildByName(CXMLName name) const;
  // Every child element, in document order.
  std::vector<CXMLServiceRef> getChildren() const;
  bool hasChildElements() const noexcept;
  // Appends a new empty child element and returns it. Throws CParamException for an empty name.
  CXMLServiceRef appendChild(CXMLName name);
  // Removes the child element `child` (a node returned by getChildByName/getChildren).
  // Returns false when it is not a child of this node.
  bool removeChild(const CXMLServiceRef& child);

  // The text of the element: its direct text and CDATA children joined (child elements are
  // skipped), or `defaultValue` when it has none.
  CStringRef getValueAsString(const CStringRef& defaultValue) const;
  // Replaces the whole content of the element by one text (a null value leaves it empty).
  // Throws CParamException on a document node and for a text with a NUL byte (XML cannot
  // hold one); the content is then unchanged.
  void replaceValue(const CStringRef& value);
  // The content of the element as markup: the text of every child, as copyToCString writes it.
  CStringRef copyContentToCString() const;
  // Replaces the whole content of the element by the parsed markup (any mix of text and
  // elements; null or empty leaves it empty). Throws CParamException, as the constructor does,
  // for markup that does not parse; the content is then unchanged.
  void replaceContent(const CStringRef& markup);

  bool hasAttribute(CXMLName name) const noexcept;
  // The attribute's text, or `defaultValue` when the attribute is absent.
  CStringRef getAttributeValueAsString(CXMLName name, const CStringRef& defaultValue) const;
  // The decimal integer at the start of the attribute's text (after blanks, optional sign),
  // saturated at the limits of long; `defaultValue` when absent or when it holds no number.
  long getAttributeValueAsLong(CXMLName name, long defaultValue) const;
  // The decimal number at the start of the attribute's text, read the same way in every
  // locale; `defaultValue` when absent or when it holds no number.
  double getAttributeValueAsDouble(CXMLName name, double defaultValue) const;
  // Sets (adds or overwrites) an attribute; a null value writes the empty value. Throws
  // CParamException for an empty name, on a document node, and for a value with a NUL byte
  // (XML cannot hold one); the element is then unchanged.
  void setAttributeValue(CXMLName name, const CStringRef& value);
  // Removes the attribute; returns whether it was there.
  bool removeAttribute(CXMLName name) noexcept;
  // Removes every attribute, then adds the given ones in order (null values as empty).
  // Throws CParamException, changing nothing, for an empty name or a value with a NUL byte.
  void replaceAttributes(const std::vector<CXMLAttributePair>& attributes);
  // Every attribute, in document order.
  std::vector<CXMLAttributePair> getAttributes() const;

  // The node as text, without layout: an element's text has no declaration; a document's
  // begins with kDocumentHeader followed by its elements.
  CStringRef copyToCString() const;
  // Appends the same text to `out` (no intermediate copies; for writers on hot paths).
  void appendToString(std::string& out) const;

  // A new text holding kDocumentHeader.
  static CStringRef NewDocumentHeaderStringRef();
  // `xml` itself when it already begins (after blanks) with an XML declaration, otherwise
  // kDocumentHeader followed by `xml`. A null text gives null.
  static CStringRef AddHeaderIfMissing(const CStringRef& xml);

 private:
  CXMLService(std::shared_ptr<pugi::xml_document> document, pugi::xml_node_struct* node) noexcept;

  std::shared_ptr<pugi::xml_document> _document;
  pugi::xml_node_struct* _node = nullptr;
};

}  // namespace ostrix
