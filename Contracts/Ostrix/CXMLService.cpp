/*
 * Wraps a pugixml tree: text is checked and parsed into a shared document, and an object pairs
 * that document with a raw pointer to one node inside it. Parsing goes through a size check, a NUL
 * check, pugixml itself and the refusal of document types, so bad text throws before an object
 * exists. Navigation makes further wrappers that share the same document. Methods that replace
 * values, content or attributes check their input before they touch the tree, which leaves it
 * unchanged when the input is refused. Output passes through one writer that appends to a string.
 */
#include "Ostrix/CXMLService.h"

#include <clocale>
#include <locale.h>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <pugixml.hpp>

#include "Ostrix/CException.h"

namespace ostrix {
namespace {

// Well-formed XML with the layout dropped, but a value made only of blanks kept. Document type
// declarations are parsed only so that they can be refused.
constexpr unsigned int kParseOptions =
    pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_doctype;
// Raw format adds no indentation or line breaks, which could otherwise end up as text inside an
// element.
constexpr unsigned int kFormatOptions = pugi::format_raw;

// Lets pugixml print straight into a string; pugixml may call write several times for one node, so
// each call appends.
class StringWriter final : public pugi::xml_writer {
 public:
  explicit StringWriter(std::string& out) noexcept : _out(out) {}
  void write(const void* data, std::size_t size) override {
    _out.append(static_cast<const char*>(data), size);
  }

 private:
  // Borrowed, so the string must outlive the writer.
  std::string& _out;
};

// The format must take a %s and then a %zu, in that order, to match the two arguments passed on.
[[noreturn]] void throwParam(const char* format, const char* detail, std::size_t number) {
  CParamException e;
  e.concatMessage(format, detail, number);
  throw e;
}

void checkSize(std::size_t length) {
  // The limit is inclusive: 4194304 bytes pass and 4194305 are refused.
  if (length > CXMLService::kMaxTextBytes) {
    CParamException e;
    e.concatMessage("XML text is too large: %zu bytes (at most %zu)", length,
                    CXMLService::kMaxTextBytes);
    throw e;
  }
}

// Looking at direct children is enough, because pugixml reports a document type nested in an
// element as a parse error.
bool hasDoctype(const pugi::xml_node& parent) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_doctype) return true;
  }
  return false;
}

// XML cannot hold U+0000, and the parser would cut a value short at one: refuse a NUL byte and
// a character reference to it ("&#0;", "&#x00;") rather than lose the rest of the value.
void checkNoNul(const char* bytes, std::size_t length) {
  if (const void* nul = std::memchr(bytes, '\0', length)) {
    throwParam("XML text is not well-formed: %s at offset %zu", "NUL character",
               static_cast<std::size_t>(static_cast<const char*>(nul) - bytes));
  }
  std::string_view text(bytes, length);
  // Traced for "&#x00;" at offset 5: the 'x' moves i to 8, the zeros move it to 10, and the ';'
  // found there makes it throw with offset 5. "&#048;" stops at the '4' and passes.
  for (std::size_t at = text.find("&#"); at != std::string_view::npos; at = text.find("&#", at + 2)) {
    std::size_t i = at + 2;
    const bool hex = i < text.size() && text[i] == 'x';
    if (hex) ++i;
    const std::size_t digits = i;
    while (i < text.size() && text[i] == '0') ++i;
    // At least one zero must have been read, so "&#;" is not taken for a reference to character 0.
    if (i > digits && i < text.size() && text[i] == ';') {
      throwParam("XML text is not well-formed: %s at offset %zu", "reference to character 0", at);
    }
  }
}

// A value with a NUL byte would be cut short there when written: refuse it whole instead.
void checkValue(const CStringRef& value, const char* what) {
  if (value && value->view().find('\0') != std::string_view::npos) {
    CParamException e;
    e.concatMessage("XML %s cannot hold a NUL character", what);
    throw e;
  }
}

// Parses `bytes` into `document` (a whole document, or a fragment of content).
void parseInto(pugi::xml_document& document, const char* bytes, std::size_t length,
               bool fragment) {
  // The size comes first so that oversized text is neither scanned nor copied by the steps that
  // follow.
  checkSize(length);
  checkNoNul(bytes, length);
  // Fragment mode accepts text at the top level and input without any element; without it pugixml
  // would drop the former and report an error for the latter.
  unsigned int options = kParseOptions | (fragment ? pugi::parse_fragment : 0u);
  // The encoding is given outright, so pugixml does not guess it from the bytes. load_buffer works
  // on its own copy, and the caller's buffer is not needed afterwards.
  pugi::xml_parse_result result =
      document.load_buffer(bytes, length, options, pugi::encoding_utf8);
  if (!result) {
    throwParam("XML text is not well-formed: %s at offset %zu", result.description(),
               static_cast<std::size_t>(result.offset));
  }
  if (hasDoctype(document)) {
    throw CParamException("XML text is refused: document type declarations are not accepted");
  }
}

std::shared_ptr<pugi::xml_document> parseDocument(const char* bytes, std::size_t length) {
  auto document = std::make_shared<pugi::xml_document>();
  parseInto(*document, bytes, length, false);
  // pugixml reads on after the first element; a document has exactly one, and no text beside
  // it (pugixml drops plain text there but keeps CDATA sections).
  int elements = 0;
  // This loop sets only the upper limit of one element. Text with no element has already failed in
  // parseInto, since pugixml reports that as an error outside fragment mode.
  for (pugi::xml_node child = document->first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && ++elements > 1) {
      throw CParamException("XML text is not well-formed: more than one root element");
    }
    if (child.type() == pugi::node_cdata || child.type() == pugi::node_pcdata) {
      throw CParamException("XML text is not well-formed: text outside the root element");
    }
  }
  return document;
}

[[noreturn]] void throwNullText() {
  CNullPointerException e;
  e.concatMessage("Error: xml text is null!");
  throw e;
}

const char* textBytes(const CStringRef& xml) {
  if (!xml) throwNullText();
  return xml->getCharPtr();
}
// Gives 0 for null because C++ does not fix the order in which constructor arguments are
// evaluated: this may run before textBytes has thrown.
std::size_t textLength(const CStringRef& xml) { return xml ? xml->getUTF8Length() : 0; }
const char* textBytes(const char* xml) {
  if (!xml) throwNullText();
  return xml;
}

// Reads numbers the same way whatever locale the process has chosen.
locale_t cLocale() {
  // Created once, on first use, and kept for the life of the process; C++ makes this
  // initialisation thread-safe.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// The text of the node's attribute, or null when it has none of that name.
const char* attributeText(pugi::xml_node_struct* node, CXMLName name) noexcept {
  if (name.isNull()) return nullptr;
  pugi::xml_attribute attribute = pugi::xml_node(node).attribute(name.c_str());
  // An attribute that is present but empty gives "", not null, so callers can tell it from an
  // absent one. The pointer leads into the document and holds only until the attribute changes.
  return attribute ? attribute.value() : nullptr;
}

bool isTextNode(const pugi::xml_node& node) noexcept {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

std::string_view skipBlanks(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
    ++i;
  return text.substr(i);
}

}  // namespace

CXMLService::CXMLService(const CStringRef& xml) : CXMLService(textBytes(xml), textLength(xml)) {}

// The null test before strlen is needed for the same reason as in textLength: textBytes may not
// have thrown yet.
CXMLService::CXMLService(const char* xml) : CXMLService(textBytes(xml), xml ? std::strlen(xml) : 0) {}

CXMLService::CXMLService(const char* bytes, std::size_t length)
    : _document(parseDocument(bytes, length)) {
  // The object starts at the document node, not at the root element; callers reach the root
  // through getChildByName or getChildren.
  _node = _document->internal_object();
}

// The base is default-constructed rather than copied, so the new object takes over none of the
// other's base state.
CXMLService::CXMLService(const CXMLService& other)
    : CSharedObject(), _document(std::make_shared<pugi::xml_document>()) {
  pugi::xml_node source(other._node);
  if (source.type() == pugi::node_document) {
    _document->reset(*other._document);
    _node = _document->internal_object();
  } else {
    // The copied element becomes the only child of the new document. _node points at the element,
    // so isDocument() stays false for the copy, as it was for the source.
    _node = _document->append_copy(source).internal_object();
  }
}

// The node must belong to the given document, because holding the document is what keeps the
// node's memory alive.
CXMLService::CXMLService(std::shared_ptr<pugi::xml_document> document,
                         pugi::xml_node_struct* node) noexcept
    : _document(std::move(document)), _node(node) {}

CXMLService::~CXMLService() = default;

bool CXMLService::isDocument() const noexcept {
  return pugi::xml_node(_node).type() == pugi::node_document;
}

CStringRef CXMLService::getName() const { return CSTR(pugi::xml_node(_node).name()); }

CXMLServiceRef CXMLService::getChildByName(CXMLName name) const {
  if (name.isNull()) return nullptr;
  pugi::xml_node child = pugi::xml_node(_node).child(name.c_str());
  if (!child) return nullptr;
  // A new wrapper is made on each call, so two lookups of one child give different objects over
  // the same node.
  return CXMLServiceRef(new CXMLService(_document, child.internal_object()));
}

std::vector<CXMLServiceRef> CXMLService::getChildren() const {
  std::vector<CXMLServiceRef> children;
  for (pugi::xml_node child : pugi::xml_node(_node).children()) {
    if (child.type() == pugi::node_element)
      children.emplace_back(new CXMLService(_document, child.internal_object()));
  }
  return children;
}

bool CXMLService::hasChildElements() const noexcept {
  for (pugi::xml_node child : pugi::xml_node(_node).children()) {
    if (child.type() == pugi::node_element) return true;
  }
  return false;
}

CXMLServiceRef CXMLService::appendChild(CXMLName name) {
  if (name.isNull()) throw CParamException("XML element name is empty");
  pugi::xml_node child = pugi::xml_node(_node).append_child(name.c_str());
  // pugixml answers with an empty node when this node cannot take an element child.
  if (!child) throw CParamException("XML element cannot be added here");
  return CXMLServiceRef(new CXMLService(_document, child.internal_object()));
}

bool CXMLService::removeChild(const CXMLServiceRef& child) {
  // Both wrappers must share one document object; an equal element from a deep copy is refused.
  if (!child || child->_document != _document) return false;
  pugi::xml_node node(child->_node);
  // Only a direct child counts: a grandchild has another parent and stays where it is.
  if (node.parent() != pugi::xml_node(_node)) return false;
  return pugi::xml_node(_node).remove_child(node);
}

// For <a>x<b>y</b><![CDATA[z]]></a> the result is "xz". The separate found flag lets an empty
// CDATA section give the empty text instead of the default.
CStringRef CXMLService::getValueAsString(const CStringRef& defaultValue) const {
  std::string value;
  bool found = false;
  for (pugi::xml_node child : pugi::xml_node(_node).children()) {
    if (!isTextNode(child)) continue;
    value += child.value();
    found = true;
  }
  return found ? CStringRef(new CString(std::move(value))) : defaultValue;
}

void CXMLService::replaceValue(const CStringRef& value) {
  pugi::xml_node node(_node);
  if (node.type() != pugi::node_element) throw CParamException("XML value needs an element");
  checkValue(value, "value");
  node.remove_children();
  // No text node is added for an empty value, so getValueAsString then returns its default rather
  // than an empty text. Markup characters in the value are escaped when the node is written.
  if (value && !value->isEmpty()) node.append_child(pugi::node_pcdata).set_value(value->getCharPtr());
}

CStringRef CXMLService::copyContentToCString() const {
  std::string out;
  StringWriter writer(out);
  for (pugi::xml_node child : pugi::xml_node(_node).children())
    child.print(writer, "", kFormatOptions, pugi::encoding_utf8);
  return CStringRef(new CString(std::move(out)));
}

void CXMLService::replaceContent(const CStringRef& markup) {
  pugi::xml_node node(_node);
  if (node.type() != pugi::node_element) throw CParamException("XML content needs an element");
  // The markup is parsed into a document of its own before the old children go, so a parse error
  // leaves the element as it was. The size limit applies to this markup alone, not to the
  // resulting document.
  pugi::xml_document fragment;
  if (markup && !markup->isEmpty())
    parseInto(fragment, markup->getCharPtr(), markup->getUTF8Length(), true);
  node.remove_children();
  // append_copy copies deeply into this document, so nothing refers to the fragment once it is
  // destroyed on return.
  for (pugi::xml_node child : fragment.children()) node.append_copy(child);
}

bool CXMLService::hasAttribute(CXMLName name) const noexcept {
  return !name.isNull() && pugi::xml_node(_node).attribute(name.c_str());
}

CStringRef CXMLService::getAttributeValueAsString(CXMLName name,
                                                  const CStringRef& defaultValue) const {
  const char* text = attributeText(_node, name);
  return text ? CSTR(text) : defaultValue;
}

long CXMLService::getAttributeValueAsLong(CXMLName name, long defaultValue) const {
  const char* text = attributeText(_node, name);
  if (!text) return defaultValue;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  // An end equal to text means no digits were read. "42px" gives 42, "px" gives the default, and
  // "0x1F" gives 0 because base 10 stops at the 'x'.
  return end == text ? defaultValue : value;  // strtol saturates on overflow
}

double CXMLService::getAttributeValueAsDouble(CXMLName name, double defaultValue) const {
  const char* text = attributeText(_node, name);
  if (!text) return defaultValue;
  char* end = nullptr;
  // Plain strtod follows the process locale: where the decimal separator is a comma, it would read
  // "1.5" as 1.
  double value = strtod_l(text, &end, cLocale());
  return end == text ? defaultValue : value;
}

void CXMLService::setAttributeValue(CXMLName name, const CStringRef& value) {
  pugi::xml_node node(_node);
  if (name.isNull()) throw CParamException("XML attribute name is empty");
  if (node.type() != pugi::node_element) throw CParamException("XML attributes need an element");
  checkValue(value, "attribute value");
  pugi::xml_attribute attribute = node.attribute(name.c_str());
  // An existing attribute keeps its place among the others; a new one goes to the end.
  if (!attribute) attribute = node.append_attribute(name.c_str());
  attribute.set_value(value ? value->getCharPtr() : "");
}

bool CXMLService::removeAttribute(CXMLName name) noexcept {
  return !name.isNull() && pugi::xml_node(_node).remove_attribute(name.c_str());
}

void CXMLService::replaceAttributes(const std::vector<CXMLAttributePair>& attributes) {
  pugi::xml_node node(_node);
  if (node.type() != pugi::node_element) throw CParamException("XML attributes need an element");
  // The whole list is checked before anything is removed, so a bad last pair cannot leave the
  // element with half of its attributes.
  for (const CXMLAttributePair& pair : attributes) {
    if (!pair.getName() || pair.getName()->isEmpty())
      throw CParamException("XML attribute name is empty");
    checkValue(pair.getValue(), "attribute value");
  }
  node.remove_attributes();
  for (const CXMLAttributePair& pair : attributes) {
    node.append_attribute(pair.getName()->getCharPtr())
        .set_value(pair.getValue() ? pair.getValue()->getCharPtr() : "");
  }
}

std::vector<CXMLAttributePair> CXMLService::getAttributes() const {
  std::vector<CXMLAttributePair> attributes;
  for (pugi::xml_attribute attribute : pugi::xml_node(_node).attributes())
    attributes.emplace_back(attribute.name(), attribute.value());
  return attributes;
}

void CXMLService::appendToString(std::string& out) const {
  pugi::xml_node node(_node);
  StringWriter writer(out);
  if (node.type() == pugi::node_document) {
    // The fixed header stands in for any declaration node in the tree, which the loop skips so
    // that the text does not carry two.
    out += kDocumentHeader;
    for (pugi::xml_node child : node.children()) {
      if (child.type() != pugi::node_declaration)
        child.print(writer, "", kFormatOptions, pugi::encoding_utf8);
    }
    return;
  }
  node.print(writer, "", kFormatOptions, pugi::encoding_utf8);
}

CStringRef CXMLService::copyToCString() const {
  std::string out;
  // Only a starting size to save early reallocations; longer output grows the string as usual.
  out.reserve(256);
  appendToString(out);
  return CStringRef(new CString(std::move(out)));
}

CStringRef CXMLService::NewDocumentHeaderStringRef() { return CSTR(kDocumentHeader); }

CStringRef CXMLService::AddHeaderIfMissing(const CStringRef& xml) {
  if (!xml) return nullptr;
  std::string_view text = xml->view();
  // A UTF-8 byte order mark is skipped for the test only; when a declaration follows, xml is
  // returned with its mark.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  text = skipBlanks(text);
  // The sixth character must be a blank or '?', so "<?xml-stylesheet" is not mistaken for a
  // declaration. The size test comes first because text[5] is read.
  if (text.size() > 5 && text.substr(0, 5) == "<?xml" &&
      std::string_view(" \t\r\n?").find(text[5]) != std::string_view::npos)
    return xml;
  std::string out;
  out.reserve(std::strlen(kDocumentHeader) + xml->getUTF8Length());
  out += kDocumentHeader;
  out += xml->view();
  return CStringRef(new CString(std::move(out)));
}

}  // namespace ostrix
