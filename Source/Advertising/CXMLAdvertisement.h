// The <ad> XML element that holds every property of an advertisement record, its attribute
// names, its document templates and the text form of each property.
#pragma once

#include <cstddef>
#include <string>

#include "KavraSupport/CXMLUtils.h"
#include "Ostrix/CString.h"
#include "Ostrix/CURL.h"
#include "Ostrix/CXMLService.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

// The element and its attributes. Each name also exists as a shared text (suffix Str), made
// when the library is loaded.
inline constexpr const char* kAdvertisementHeaderElementTag = "ad";
inline constexpr const char* kAdvertisementServiceIDAttrTag = "id";
inline constexpr const char* kAdvertisementServiceNameAttrTag = "name";
inline constexpr const char* kAdvertisementServiceKindAttrTag = "kind";
inline constexpr const char* kAdvertisementServiceDescriptionAttrTag = "desc";
inline constexpr const char* kAdvertisementServiceHostAttrTag = "host";
inline constexpr const char* kAdvertisementServiceSessionAttrTag = "session";
inline constexpr const char* kAdvertisementServiceStatusAttrTag = "status";
inline constexpr const char* kAdvertisementServiceAddressAttrTag = "url";
inline constexpr const char* kAdvertisementServiceNetProtocolInfoAttrTag = "netProtInfo";
inline constexpr const char* kAdvertisementServiceSingleUserModeTag = "su";
inline constexpr const char* kAdvertisementServiceSingleUserIDTag = "suid";
inline constexpr const char* kAdvertisementScopeAttrTag = "scope";
inline constexpr const char* kAdvertisementRemovalAttrTag = "del";
inline constexpr const char* kAdvertisementRepeatAttrTag = "rep";
inline constexpr const char* kAdvertisementVersionAttrTag = "ver";

KAVRA_EXPORT extern const ostrix::CStringRef kAdvertisementHeaderElementTagStr;
KAVRA_EXPORT extern const ostrix::CStringRef kAdvertisementServiceIDAttrTagStr;
KAVRA_EXPORT extern const ostrix::CStringRef kAdvertisementServiceNameAttrTagStr;
KAVRA_EXPORT extern const ostrix::CStringRef kAdvertisementServiceKindAttrTagStr;
KAVRA_EXPORT extern const ostrix::CStringRef kAdvertisementServiceDescriptionAttrTagStr;
KAVRA_EXPORT extern const ostrix::CStringRef kAdvertisementServiceHostAttrTagStr;
KAVRA_EXPORT extern const ostrix::CStringRef kAdvertisementServiceSessionAttrTagStr;
KAVRA_EXPORT extern const ostrix::CStringRef kAdvertisementServiceStatusAttrTagStr;
KAVRA_EXPORT extern const ostrix::CStringRef kAdvertisementServiceAddressAttrTagStr;
KAVRA_EXPORT extern const ostrix::CStringRef kAdvertisementServiceNetProtocolInfoAttrTagStr;
KAVRA_EXPORT extern const ostrix::CStringRef kAdvertisementServiceSingleUserModeTagStr;
KAVRA_EXPORT extern const ostrix::CStringRef kAdvertisementServiceSingleUserIDTagStr;
KAVRA_EXPORT extern const ostrix::CStringRef kAdvertisementScopeAttrTagStr;
KAVRA_EXPORT extern const ostrix::CStringRef kAdvertisementRemovalAttrTagStr;
KAVRA_EXPORT extern const ostrix::CStringRef kAdvertisementRepeatAttrTagStr;
KAVRA_EXPORT extern const ostrix::CStringRef kAdvertisementVersionAttrTagStr;

// Document templates: the empty record, the removal record and the repeat record.
inline constexpr const char* kEmptyAdvertisementXMLSchema =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?> \t\t<ad/>";
inline constexpr const char* kRemovedAdvertisementXMLSchema =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?> \t\t<ad id=\"\" del=\"y\"/>";
inline constexpr const char* kRepeatedAdvertisementXMLSchema =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?> \t\t<ad id=\"\" rep=\"y\"/>";

// One advertisement as an <ad> element; every getter reads the element and every setter
// writes it, so the element is the whole state.
//
// The element is kept in a compact form, not as a parsed document: its attributes in document
// order and its text, a few bytes beyond the text itself per record (a receiver keeps thousands).
// Its text form is the one the XML library writes for the same element, byte for byte; content
// other than one text (child elements, CDATA sections) is kept as the markup it was read as.
//
// Text forms: name, description and data are written with the reversible conversion
// ostrix::kEncode and read with ostrix::kDecode; the data is the element's text; numbers are
// decimal; the flags su, del and rep are "y" when set and absent when not (present with any
// value reads as set). Absent attributes read as in the getters' comments.
//
// Not thread-safe: one thread at a time (callers that share a record serialise its use).
class KAVRA_EXPORT CXMLAdvertisement {
 public:
  // The empty record (kEmptyAdvertisementXMLSchema) carrying the current version.
  CXMLAdvertisement();
  // A deep copy: changes to either leave the other alone.
  CXMLAdvertisement(const CXMLAdvertisement& other);
  CXMLAdvertisement& operator=(const CXMLAdvertisement& other);
  // The record the text describes (see fromXMLString); no version is added.
  explicit CXMLAdvertisement(const ostrix::CStringRef& xml);

  // "ad".
  ostrix::CStringRef entityName() const;
  // The <ad> element as text; with the header, the XML declaration followed by the element.
  ostrix::CStringRef toXMLString(bool withHeader) const;
  // Replaces the whole record by the one the text describes, with or without the XML
  // declaration. Throws CParamException for text that is not well-formed XML, is larger than
  // CXMLService::kMaxTextBytes, or has no <ad> element (the message says which), and
  // CNullPointerException for a null text; the record is then unchanged.
  void fromXMLString(const ostrix::CStringRef& xml);

  // Strings; each is null when its attribute is absent.
  ostrix::CStringRef serviceID() const;
  ostrix::CStringRef serviceName() const;
  ostrix::CStringRef serviceKind() const;
  ostrix::CStringRef serviceDescription() const;
  ostrix::CStringRef serviceHost() const;
  // The element's text; null when it has none.
  ostrix::CStringRef serviceData() const;
  ostrix::CStringRef serviceSessionID() const;
  // The status; 0 when absent. A negative text counts as the 32-bit pattern a peer that wrote
  // a 32-bit status in "%d" meant (e.g. "-1" is 0xFFFFFFFF).
  unsigned long serviceStatus() const;
  // A URL made from the "url" text (possibly not a valid one, see CURL); null when absent.
  CURLRef serviceAddress() const;
  ostrix::CStringRef serviceNetProtocolInfo() const;
  // True when "su" is present, whatever its value.
  bool serviceSingleUserMode() const;
  // -1 when absent.
  int serviceSingleUserID() const;
  // 0 when absent.
  unsigned long scope() const;
  bool removalFlag() const;
  bool repeatFlag() const;
  // The "ver" text; "1.0" when absent.
  ostrix::CStringRef version() const;
  // The version read as "%d.%d"; 1 and 0 when the text is not two numbers around a full stop.
  void getVersion(int& major, int& minor) const;

  // Setters: a null string, scope 0 and false flags remove their attribute. A text written
  // unchanged (ID, kind, host, session ID, network-protocol info, version) that holds a NUL
  // byte cannot live in XML: CParamException, and the record stays as it was.
  void setServiceID(const ostrix::CStringRef& id);
  void setServiceName(const ostrix::CStringRef& name);
  void setServiceKind(const ostrix::CStringRef& kind);
  void setServiceDescription(const ostrix::CStringRef& description);
  void setServiceHost(const ostrix::CStringRef& host);
  // A null or empty data leaves the element without text.
  void setServiceData(const ostrix::CStringRef& data);
  void setServiceSessionID(const ostrix::CStringRef& sessionID);
  void setServiceStatus(unsigned long status);
  // A null URL removes the attribute.
  void setServiceAddress(const CURLRef& address);
  void setServiceNetProtocolInfo(const ostrix::CStringRef& info);
  void setServiceSingleUserMode(bool singleUserMode);
  void setServiceSingleUserID(int singleUserID);
  void setScope(unsigned long scope);
  void setRemovalFlag(bool removal);
  void setRepeatFlag(bool repeat);
  // Writes the text as it stands; null removes the attribute (the version then reads 1.0).
  void setVersion(const ostrix::CStringRef& version);
  void setVersion(int major, int minor);

  // Raw access to any attribute of the element (null: absent; a null value removes it).
  ostrix::CStringRef getAdAttribute(ostrix::CXMLName name) const;
  void setAdAttribute(ostrix::CXMLName name, const ostrix::CStringRef& value);

  // A new document's <ad> element holding a copy of the record (never null); changes to it do
  // not reach the record.
  ostrix::CXMLServiceRef adNode() const;

  // Equal when ID, name, kind, description, host, data, session ID, status, single-user mode,
  // single-user ID, address text and network-protocol info agree (null strings count as
  // empty). Scope, flags and version take no part.
  bool operator==(const CXMLAdvertisement& other) const;
  bool operator!=(const CXMLAdvertisement& other) const { return !(*this == other); }

  // The element's text as the XML library writes it, appended to `out`.
  void appendTo(std::string& out) const;

 private:
  struct Slot {
    std::size_t begin;  // the name's first byte
    std::size_t value;  // the value's first byte
    std::size_t end;    // one past the value's terminating NUL
  };
  // The attribute's place in _attributes; false when absent.
  bool find(const char* name, Slot& slot) const noexcept;
  void swap(CXMLAdvertisement& other) noexcept;

  // Each attribute in document order as its name, a NUL, its value, a NUL (XML names and
  // values hold no NUL).
  std::string _attributes;
  // The text and CDATA children joined, as the XML library reads them (before kDecode).
  std::string _text;
  bool _hasText = false;
  // The content as markup when it is more than one text (empty otherwise): written back as read.
  std::string _markup;
};

}  // namespace kavra
