/*
 * Keeps one advertisement record as flat text rather than as an XML tree: a string of
 * NUL-terminated attribute names and values, the element's text, and its raw content where that is
 * more than plain text. Parsing goes through the XML library once and fills these fields; appendTo
 * writes them back out by hand. The typed accessors are thin layers over find, getAdAttribute and
 * setAdAttribute, with name, description and data encoded when stored and decoded when read.
 * Nothing here takes a lock, so an owner that shares a record between threads must serialize
 * changes itself.
 */
#include "Advertising/CXMLAdvertisement.h"

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "Advertising/IAdvertisement.h"
#include "Ostrix/CException.h"

using ostrix::CString;
using ostrix::CStringRef;
using ostrix::CXMLName;
using ostrix::CXMLService;
using ostrix::CXMLServiceRef;

namespace kavra {

// The tags as string objects. The attribute accessors below pass the plain character constants
// instead, since find compares bytes.
const CStringRef kAdvertisementHeaderElementTagStr = ostrix::CSTR(kAdvertisementHeaderElementTag);
const CStringRef kAdvertisementServiceIDAttrTagStr = ostrix::CSTR(kAdvertisementServiceIDAttrTag);
const CStringRef kAdvertisementServiceNameAttrTagStr = ostrix::CSTR(kAdvertisementServiceNameAttrTag);
const CStringRef kAdvertisementServiceKindAttrTagStr = ostrix::CSTR(kAdvertisementServiceKindAttrTag);
const CStringRef kAdvertisementServiceDescriptionAttrTagStr =
    ostrix::CSTR(kAdvertisementServiceDescriptionAttrTag);
const CStringRef kAdvertisementServiceHostAttrTagStr = ostrix::CSTR(kAdvertisementServiceHostAttrTag);
const CStringRef kAdvertisementServiceSessionAttrTagStr =
    ostrix::CSTR(kAdvertisementServiceSessionAttrTag);
const CStringRef kAdvertisementServiceStatusAttrTagStr =
    ostrix::CSTR(kAdvertisementServiceStatusAttrTag);
const CStringRef kAdvertisementServiceAddressAttrTagStr =
    ostrix::CSTR(kAdvertisementServiceAddressAttrTag);
const CStringRef kAdvertisementServiceNetProtocolInfoAttrTagStr =
    ostrix::CSTR(kAdvertisementServiceNetProtocolInfoAttrTag);
const CStringRef kAdvertisementServiceSingleUserModeTagStr =
    ostrix::CSTR(kAdvertisementServiceSingleUserModeTag);
const CStringRef kAdvertisementServiceSingleUserIDTagStr =
    ostrix::CSTR(kAdvertisementServiceSingleUserIDTag);
const CStringRef kAdvertisementScopeAttrTagStr = ostrix::CSTR(kAdvertisementScopeAttrTag);
const CStringRef kAdvertisementRemovalAttrTagStr = ostrix::CSTR(kAdvertisementRemovalAttrTag);
const CStringRef kAdvertisementRepeatAttrTagStr = ostrix::CSTR(kAdvertisementRepeatAttrTag);
const CStringRef kAdvertisementVersionAttrTagStr = ostrix::CSTR(kAdvertisementVersionAttrTag);

namespace {

// Written for a flag that is on. The readers test only whether the attribute is present, so a
// received flag with another value, even an empty one, counts as on too.
constexpr const char* kFlagSet = "y";
constexpr const char* kAbsentVersion = "1.0";

// Null stays null through both conversions: a setter given null thus removes its attribute, and a
// getter reports an absent one as null.
CStringRef encoded(const CStringRef& s) {
  return s ? CStringRef(new CString(*s, ostrix::kEncode)) : CStringRef();
}
CStringRef decoded(const CStringRef& s) {
  return s ? CStringRef(new CString(*s, ostrix::kDecode)) : CStringRef();
}

// An unsigned number of the text; negative values as the 32-bit pattern "%d" wrote for them.
unsigned long unsignedValue(const CStringRef& text) {
  long value = text->getIntValue();
  if (value >= 0) return static_cast<unsigned long>(value);
  // The cast through 32 bits makes -1 read as 4294967295; anything below INT32_MIN has no such
  // pattern and reads as 0.
  if (value >= INT32_MIN) return static_cast<uint32_t>(static_cast<int32_t>(value));
  return 0;
}

// Clamps instead of truncating, so a number too large for int keeps its sign and stays at the
// limit.
int intValue(const CStringRef& text) {
  long value = text->getIntValue();
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// One "%d" of sscanf: blanks, an optional sign, at least one digit; saturates at the limits
// of int. Advances `p` past what it read; false when there is no number.
bool scanInt(const char*& p, int& out) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  // The sign is consumed even when no digit follows, so after a false return `p` may have moved.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Once the value exceeds INT_MAX further digits are read but not added. The value therefore
    // stays below about ten times INT_MAX and cannot overflow long long, while `p` still ends
    // behind the whole number.
    if (value <= INT_MAX) value = value * 10 + (*p - '0');
  }
  if (negative) value = -value;
  out = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
  return true;
}

// The characters the XML library writes as references in element text and in attribute values
// (with double quotes); a test compares both with the library's own output.
enum Special { kTextSpecial, kAttributeSpecial };

// Quotes matter only inside attribute values. Tab, line feed and carriage return are escaped there
// as well, because an XML parser would otherwise turn them into spaces; in element text they stay
// as they are.
bool isSpecial(unsigned char c, Special where) noexcept {
  if (c == '&' || c == '<') return true;
  if (where == kAttributeSpecial) return c < 32 || c == '"';
  return c == '>' || (c < 32 && c != '\t' && c != '\n' && c != '\r');
}

// Copies unescaped stretches in one go: `plain` is the start of the stretch not yet written. For
// a<b it appends a, then the reference for <, and after the loop the remaining b.
void appendEscaped(std::string& out, std::string_view text, Special where) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!isSpecial(c, where)) continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // Only control characters below 32 get here, so two decimal digits are enough: a tab is
      // written as number 09, a line feed as 10.
      default:
        out += "&#";
        out += static_cast<char>('0' + c / 10);
        out += static_cast<char>('0' + c % 10);
        out += ';';
    }
  }
  out.append(text, plain, text.size() - plain);
}

// Appends one field of the attribute string with its terminator. A null text becomes an empty
// field, which keeps names and values strictly alternating.
void appendText(std::string& out, const CStringRef& text) {
  if (text) out += text->view();
  out += '\0';
}

// A NUL inside a value would end its field early, and each later name and value in the attribute
// string would be read shifted.
void checkNoNul(const CStringRef& value, const char* what) {
  if (value && value->view().find('\0') != std::string_view::npos) {
    ostrix::CParamException e;
    e.concatMessage("XML %s cannot hold a NUL character", what);
    throw e;
  }
}

// Null and empty count as equal, so an absent attribute matches one that is present but empty.
bool sameText(const CStringRef& a, const CStringRef& b) {
  const std::string_view empty;
  return (a ? a->view() : empty) == (b ? b->view() : empty);
}

}  // namespace

CXMLAdvertisement::CXMLAdvertisement() { setVersion(IAdvertisement::curVersion()); }

CXMLAdvertisement::CXMLAdvertisement(const CXMLAdvertisement& other) = default;

// Copies first and swaps afterwards, so this record is unchanged if copying runs out of memory.
CXMLAdvertisement& CXMLAdvertisement::operator=(const CXMLAdvertisement& other) {
  if (this != &other) {
    CXMLAdvertisement copy(other);
    swap(copy);
  }
  return *this;
}

// Parsed once into a document that lives only for the call: the record keeps what it read.
CXMLAdvertisement::CXMLAdvertisement(const CStringRef& xml) {
  CXMLServiceRef document(new CXMLService(CXMLService::AddHeaderIfMissing(xml)));
  CXMLServiceRef ad = document->getChildByName(kAdvertisementHeaderElementTag);
  if (!ad) throw ostrix::CParamException("advertisement XML has no <ad> element");
  for (const ostrix::CXMLAttributePair& pair : ad->getAttributes()) {
    appendText(_attributes, pair.getName());
    appendText(_attributes, pair.getValue());
  }
  // `_hasText` records that the library returned a text at all; without it serviceData could not
  // tell null from an empty text.
  if (CStringRef text = ad->getValueAsString(nullptr)) {
    _hasText = true;
    _text = text->view();
  }
  CStringRef content = ad->copyContentToCString();
  std::string plain;
  appendEscaped(plain, _text, kTextSpecial);
  // The raw content is kept only when escaping the text does not reproduce it, as with child
  // elements. For a plain text `_markup` stays empty and `_text` alone is written out.
  if (content->view() != plain) _markup = content->view();
}

// Assignment and fromXMLString both commit through this swap, so a field left out here would
// silently keep its old value in both.
void CXMLAdvertisement::swap(CXMLAdvertisement& other) noexcept {
  _attributes.swap(other._attributes);
  _text.swap(other._text);
  std::swap(_hasText, other._hasText);
  _markup.swap(other._markup);
}

CStringRef CXMLAdvertisement::entityName() const { return kAdvertisementHeaderElementTagStr; }

void CXMLAdvertisement::appendTo(std::string& out) const {
  out += '<';
  out += kAdvertisementHeaderElementTag;
  // Walks the name and value pairs and relies on each having its terminator. With the name id and
  // the value a7, nameEnd is 2, valueEnd is 5 and the next pair starts at 6.
  for (std::size_t at = 0; at < _attributes.size();) {
    const std::size_t nameEnd = _attributes.find('\0', at);
    const std::size_t valueEnd = _attributes.find('\0', nameEnd + 1);
    out += ' ';
    out.append(_attributes, at, nameEnd - at);
    out += "=\"";
    appendEscaped(out, std::string_view(_attributes).substr(nameEnd + 1, valueEnd - nameEnd - 1),
                  kAttributeSpecial);
    out += '"';
    at = valueEnd + 1;
  }
  // A text that is present but empty is written like no content at all, so that difference does
  // not survive writing.
  if (_markup.empty() && _text.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  // Raw content is already XML and goes out unchanged; escaping it again would turn its elements
  // into text.
  if (_markup.empty()) appendEscaped(out, _text, kTextSpecial);
  else out += _markup;
  out += "</";
  out += kAdvertisementHeaderElementTag;
  out += '>';
}

CStringRef CXMLAdvertisement::toXMLString(bool withHeader) const {
  std::string out;
  // An estimate only: escaping can make the result longer, and the string then grows by itself.
  out.reserve(_attributes.size() + _text.size() + _markup.size() + 128);
  if (withHeader) out += CXMLService::kDocumentHeader;
  appendTo(out);
  return CStringRef(new CString(std::move(out)));
}

// Builds a new tree from the record's text on each call, so changes made to the returned node do
// not reach this record.
ostrix::CXMLServiceRef CXMLAdvertisement::adNode() const {
  CXMLServiceRef document(new CXMLService(toXMLString(false)));
  return document->getChildByName(kAdvertisementHeaderElementTag);
}

void CXMLAdvertisement::fromXMLString(const CStringRef& xml) {
  CXMLAdvertisement parsed(xml);  // throws before anything here changes
  swap(parsed);
}

// A linear, case-sensitive search in which the first match wins. `slot` is untouched when the name
// is absent, and its offsets hold only until `_attributes` changes.
bool CXMLAdvertisement::find(const char* name, Slot& slot) const noexcept {
  const std::string_view wanted(name);
  const std::string_view all(_attributes);
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t nameEnd = all.find('\0', at);
    const std::size_t valueEnd = all.find('\0', nameEnd + 1);
    if (all.substr(at, nameEnd - at) == wanted) {
      // The end lies behind the value's terminator: for id with the value a7 at the front the slot
      // is 0, 3, 6. Callers subtract 1 to get the value without its NUL.
      slot = {at, nameEnd + 1, valueEnd + 1};
      return true;
    }
    at = valueEnd + 1;
  }
  return false;
}

// Returns null for an absent attribute and an empty string for one present without a value. The
// result is a copy, unaffected by later changes.
CStringRef CXMLAdvertisement::getAdAttribute(CXMLName name) const {
  Slot slot{};
  if (name.isNull() || !find(name.c_str(), slot)) return CStringRef();
  return CStringRef(new CString(_attributes.data() + slot.value, slot.end - 1 - slot.value));
}

// As the XML library's elements do: an empty name or a NUL byte in the value is refused
// before anything changes.
void CXMLAdvertisement::setAdAttribute(CXMLName name, const CStringRef& value) {
  Slot slot{};
  const bool present = !name.isNull() && find(name.c_str(), slot);
  if (!value) {
    // A null value means removal. The range covers both terminators, so the neighbouring pairs
    // close up without a gap.
    if (present) _attributes.erase(slot.begin, slot.end - slot.begin);
    return;
  }
  // Checked after the null value, so removing under an empty name is a silent no-op while setting
  // under one throws.
  if (name.isNull()) throw ostrix::CParamException("XML attribute name is empty");
  checkNoNul(value, "attribute value");
  if (present) {
    // Replaces just the value's bytes, so the attribute keeps its place in the written XML; a new
    // one goes to the end.
    _attributes.replace(slot.value, slot.end - 1 - slot.value, value->view());
    return;
  }
  _attributes += name.c_str();
  _attributes += '\0';
  appendText(_attributes, value);
}

CStringRef CXMLAdvertisement::serviceID() const { return getAdAttribute(kAdvertisementServiceIDAttrTag); }
CStringRef CXMLAdvertisement::serviceName() const {
  return decoded(getAdAttribute(kAdvertisementServiceNameAttrTag));
}
CStringRef CXMLAdvertisement::serviceKind() const {
  return getAdAttribute(kAdvertisementServiceKindAttrTag);
}
CStringRef CXMLAdvertisement::serviceDescription() const {
  return decoded(getAdAttribute(kAdvertisementServiceDescriptionAttrTag));
}
CStringRef CXMLAdvertisement::serviceHost() const {
  return getAdAttribute(kAdvertisementServiceHostAttrTag);
}
// Reads `_text` even when raw content is kept, so content with child elements yields only the text
// the library reported for it.
CStringRef CXMLAdvertisement::serviceData() const {
  return _hasText ? decoded(CStringRef(new CString(_text))) : CStringRef();
}
CStringRef CXMLAdvertisement::serviceSessionID() const {
  return getAdAttribute(kAdvertisementServiceSessionAttrTag);
}

unsigned long CXMLAdvertisement::serviceStatus() const {
  CStringRef text = getAdAttribute(kAdvertisementServiceStatusAttrTag);
  return text ? unsignedValue(text) : 0;
}

CURLRef CXMLAdvertisement::serviceAddress() const {
  return CXMLUtils::stringToURL(getAdAttribute(kAdvertisementServiceAddressAttrTag));
}

CStringRef CXMLAdvertisement::serviceNetProtocolInfo() const {
  return getAdAttribute(kAdvertisementServiceNetProtocolInfoAttrTag);
}

bool CXMLAdvertisement::serviceSingleUserMode() const {
  Slot slot{};
  return find(kAdvertisementServiceSingleUserModeTag, slot);
}

int CXMLAdvertisement::serviceSingleUserID() const {
  CStringRef text = getAdAttribute(kAdvertisementServiceSingleUserIDTag);
  // -1 is the answer for a missing attribute, and a stored -1 cannot be told apart from it.
  return text ? intValue(text) : -1;
}

unsigned long CXMLAdvertisement::scope() const {
  CStringRef text = getAdAttribute(kAdvertisementScopeAttrTag);
  // 0 stands for no scope, which matches setScope removing the attribute for 0.
  return text ? unsignedValue(text) : 0;
}

bool CXMLAdvertisement::removalFlag() const {
  Slot slot{};
  return find(kAdvertisementRemovalAttrTag, slot);
}
bool CXMLAdvertisement::repeatFlag() const {
  Slot slot{};
  return find(kAdvertisementRepeatAttrTag, slot);
}

CStringRef CXMLAdvertisement::version() const {
  CStringRef text = getAdAttribute(kAdvertisementVersionAttrTag);
  return text ? text : ostrix::CSTR(kAbsentVersion);
}

// Both outputs are set together: 2.13 gives 2 and 13, while a text without a number, a dot and a
// second number, such as 2 alone, gives 1 and 0. Anything after the second number is ignored.
void CXMLAdvertisement::getVersion(int& major, int& minor) const {
  CStringRef text = version();
  const char* p = text->getCharPtr();
  int scannedMajor = 0, scannedMinor = 0;
  // The order of the tests matters: `p` steps over the dot only after the first number was read
  // and the dot was seen.
  if (scanInt(p, scannedMajor) && *p == '.' && scanInt(++p, scannedMinor)) {
    major = scannedMajor;
    minor = scannedMinor;
    return;
  }
  major = 1;
  minor = 0;
}

void CXMLAdvertisement::setServiceID(const CStringRef& id) {
  setAdAttribute(kAdvertisementServiceIDAttrTag, id);
}
void CXMLAdvertisement::setServiceName(const CStringRef& name) {
  // Must stay paired with the decoding in serviceName; getAdAttribute on this tag returns the
  // encoded form.
  setAdAttribute(kAdvertisementServiceNameAttrTag, encoded(name));
}
void CXMLAdvertisement::setServiceKind(const CStringRef& kind) {
  setAdAttribute(kAdvertisementServiceKindAttrTag, kind);
}
void CXMLAdvertisement::setServiceDescription(const CStringRef& description) {
  setAdAttribute(kAdvertisementServiceDescriptionAttrTag, encoded(description));
}
void CXMLAdvertisement::setServiceHost(const CStringRef& host) {
  setAdAttribute(kAdvertisementServiceHostAttrTag, host);
}
// Replaces the whole content by one text, as the XML library's elements do.
void CXMLAdvertisement::setServiceData(const CStringRef& data) {
  CStringRef text = encoded(data);
  checkNoNul(text, "value");
  // The encoding and the NUL check come before this first change, so a refused value leaves the
  // record intact. Old raw content has to go, because appendTo would write it in preference to the
  // new text.
  _markup.clear();
  // Empty data is treated like null, and serviceData then returns null for both.
  _hasText = text && !text->isEmpty();
  _text = _hasText ? text->view() : std::string_view();
}
void CXMLAdvertisement::setServiceSessionID(const CStringRef& sessionID) {
  setAdAttribute(kAdvertisementServiceSessionAttrTag, sessionID);
}
void CXMLAdvertisement::setServiceStatus(unsigned long status) {
  // Unlike the scope, a status of 0 is written out; reading gives 0 either way.
  setAdAttribute(kAdvertisementServiceStatusAttrTag, CString::sprintf("%lu", status));
}
void CXMLAdvertisement::setServiceAddress(const CURLRef& address) {
  setAdAttribute(kAdvertisementServiceAddressAttrTag, CXMLUtils::urlToString(address));
}
void CXMLAdvertisement::setServiceNetProtocolInfo(const CStringRef& info) {
  setAdAttribute(kAdvertisementServiceNetProtocolInfoAttrTag, info);
}
void CXMLAdvertisement::setServiceSingleUserMode(bool singleUserMode) {
  // Switching a flag off removes its attribute, since a negative value would still read as on.
  setAdAttribute(kAdvertisementServiceSingleUserModeTag,
                 singleUserMode ? ostrix::CSTR(kFlagSet) : CStringRef());
}
void CXMLAdvertisement::setServiceSingleUserID(int singleUserID) {
  setAdAttribute(kAdvertisementServiceSingleUserIDTag, CString::sprintf("%d", singleUserID));
}
void CXMLAdvertisement::setScope(unsigned long scope) {
  setAdAttribute(kAdvertisementScopeAttrTag, scope ? CString::sprintf("%lu", scope) : CStringRef());
}
void CXMLAdvertisement::setRemovalFlag(bool removal) {
  setAdAttribute(kAdvertisementRemovalAttrTag, removal ? ostrix::CSTR(kFlagSet) : CStringRef());
}
void CXMLAdvertisement::setRepeatFlag(bool repeat) {
  setAdAttribute(kAdvertisementRepeatAttrTag, repeat ? ostrix::CSTR(kFlagSet) : CStringRef());
}
// Null removes the attribute, after which version() reports the fallback for absent versions.
void CXMLAdvertisement::setVersion(const CStringRef& version) {
  setAdAttribute(kAdvertisementVersionAttrTag, version);
}
void CXMLAdvertisement::setVersion(int major, int minor) {
  setVersion(CString::sprintf("%d.%d", major, minor));
}

// Compares what the getters return, so attribute order does not matter and a missing status equals
// 0. Scope, version, the removal and repeat flags, raw content and attributes without a getter are
// left out: two records that differ only in those are equal.
bool CXMLAdvertisement::operator==(const CXMLAdvertisement& other) const {
  return sameText(serviceID(), other.serviceID()) && sameText(serviceName(), other.serviceName()) &&
         sameText(serviceKind(), other.serviceKind()) &&
         sameText(serviceDescription(), other.serviceDescription()) &&
         sameText(serviceHost(), other.serviceHost()) && sameText(serviceData(), other.serviceData()) &&
         sameText(serviceSessionID(), other.serviceSessionID()) &&
         serviceStatus() == other.serviceStatus() &&
         serviceSingleUserMode() == other.serviceSingleUserMode() &&
         serviceSingleUserID() == other.serviceSingleUserID() &&
         sameText(CXMLUtils::urlToString(serviceAddress()),
                  CXMLUtils::urlToString(other.serviceAddress())) &&
         sameText(serviceNetProtocolInfo(), other.serviceNetProtocolInfo());
}

}  // namespace kavra
