#include "Advertising/CXMLAdvertisement.h"

#include <climits>
#include <cstdint>
#include <string>

#include "Advertising/IAdvertisement.h"
#include "Ostrix/CException.h"

using ostrix::CString;
using ostrix::CStringRef;
using ostrix::CXMLName;
using ostrix::CXMLService;
using ostrix::CXMLServiceRef;

namespace kavra {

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

constexpr const char* kFlagSet = "y";
constexpr const char* kAbsentVersion = "1.0";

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
  if (value >= INT32_MIN) return static_cast<uint32_t>(static_cast<int32_t>(value));
  return 0;
}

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
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value <= INT_MAX) value = value * 10 + (*p - '0');
  }
  if (negative) value = -value;
  out = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
  return true;
}

bool sameText(const CStringRef& a, const CStringRef& b) {
  const std::string_view empty;
  return (a ? a->view() : empty) == (b ? b->view() : empty);
}

}  // namespace

CXMLAdvertisement::CXMLAdvertisement()
    : CXMLAdvertisement(CXMLServiceRef(new CXMLService(kEmptyAdvertisementXMLSchema))) {
  setVersion(IAdvertisement::curVersion());
}

CXMLAdvertisement::CXMLAdvertisement(const CXMLAdvertisement& other)
    : CXMLAdvertisement(CXMLServiceRef(new CXMLService(*other._document))) {}

CXMLAdvertisement& CXMLAdvertisement::operator=(const CXMLAdvertisement& other) {
  if (this != &other) {
    CXMLAdvertisement copy(other);
    _document.swap(copy._document);
    _ad.swap(copy._ad);
  }
  return *this;
}

CXMLAdvertisement::CXMLAdvertisement(const CStringRef& xml) : CXMLAdvertisement(parse(xml)) {}

CXMLAdvertisement::CXMLAdvertisement(CXMLServiceRef document)
    : _document(std::move(document)), _ad(_document->getChildByName(kAdvertisementHeaderElementTag)) {
  if (!_ad) throw ostrix::CParamException("advertisement XML has no <ad> element");
}

CXMLServiceRef CXMLAdvertisement::parse(const CStringRef& xml) {
  return CXMLServiceRef(new CXMLService(CXMLService::AddHeaderIfMissing(xml)));
}

CStringRef CXMLAdvertisement::entityName() const { return kAdvertisementHeaderElementTagStr; }

CStringRef CXMLAdvertisement::toXMLString(bool withHeader) const {
  std::string out;
  out.reserve(320);
  if (withHeader) out += CXMLService::kDocumentHeader;
  _ad->appendToString(out);
  return CStringRef(new CString(std::move(out)));
}

void CXMLAdvertisement::fromXMLString(const CStringRef& xml) {
  CXMLAdvertisement parsed(xml);  // throws before anything here changes
  _document.swap(parsed._document);
  _ad.swap(parsed._ad);
}

CStringRef CXMLAdvertisement::getAdAttribute(CXMLName name) const {
  return CXMLUtils::getAttribute(_ad, name);
}

void CXMLAdvertisement::setAdAttribute(CXMLName name, const CStringRef& value) {
  CXMLUtils::setAttribute(_ad, name, value);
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
CStringRef CXMLAdvertisement::serviceData() const { return decoded(_ad->getValueAsString(nullptr)); }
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
  return _ad->hasAttribute(kAdvertisementServiceSingleUserModeTag);
}

int CXMLAdvertisement::serviceSingleUserID() const {
  CStringRef text = getAdAttribute(kAdvertisementServiceSingleUserIDTag);
  return text ? intValue(text) : -1;
}

unsigned long CXMLAdvertisement::scope() const {
  CStringRef text = getAdAttribute(kAdvertisementScopeAttrTag);
  return text ? unsignedValue(text) : 0;
}

bool CXMLAdvertisement::removalFlag() const { return _ad->hasAttribute(kAdvertisementRemovalAttrTag); }
bool CXMLAdvertisement::repeatFlag() const { return _ad->hasAttribute(kAdvertisementRepeatAttrTag); }

CStringRef CXMLAdvertisement::version() const {
  CStringRef text = getAdAttribute(kAdvertisementVersionAttrTag);
  return text ? text : ostrix::CSTR(kAbsentVersion);
}

void CXMLAdvertisement::getVersion(int& major, int& minor) const {
  CStringRef text = version();
  const char* p = text->getCharPtr();
  int scannedMajor = 0, scannedMinor = 0;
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
void CXMLAdvertisement::setServiceData(const CStringRef& data) { _ad->replaceValue(encoded(data)); }
void CXMLAdvertisement::setServiceSessionID(const CStringRef& sessionID) {
  setAdAttribute(kAdvertisementServiceSessionAttrTag, sessionID);
}
void CXMLAdvertisement::setServiceStatus(unsigned long status) {
  setAdAttribute(kAdvertisementServiceStatusAttrTag, CString::sprintf("%lu", status));
}
void CXMLAdvertisement::setServiceAddress(const CURLRef& address) {
  setAdAttribute(kAdvertisementServiceAddressAttrTag, CXMLUtils::urlToString(address));
}
void CXMLAdvertisement::setServiceNetProtocolInfo(const CStringRef& info) {
  setAdAttribute(kAdvertisementServiceNetProtocolInfoAttrTag, info);
}
void CXMLAdvertisement::setServiceSingleUserMode(bool singleUserMode) {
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
void CXMLAdvertisement::setVersion(const CStringRef& version) {
  setAdAttribute(kAdvertisementVersionAttrTag, version);
}
void CXMLAdvertisement::setVersion(int major, int minor) {
  setVersion(CString::sprintf("%d.%d", major, minor));
}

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
