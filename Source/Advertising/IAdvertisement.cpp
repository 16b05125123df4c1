#include "Advertising/IAdvertisement.h"

#include <optional>
#include <string>
#include <string_view>

#include "Advertising/CAdvertisement.h"
#include "KavraSupport/CKavraConfigFile.h"
#include "KavraSupport/CXMLUtils.h"
#include "Ostrix/CException.h"
#include "Ostrix/CUUID.h"

using ostrix::CString;
using ostrix::CStringRef;

namespace kavra {
namespace {

// One DNS label holds at most 63 bytes: the name, the hyphen and the ID.
constexpr long kMaxUniqueNameBytes = 63;

// The length of the ID part of a unique name: a UUID as this library formats it, measured on
// a real one the first time it is needed.
long uniqueIDLength() {
  static const long length = ostrix::CUUID::NewString()->getLength();
  return length;
}

std::string_view viewOf(const CStringRef& s) noexcept { return s ? s->view() : std::string_view(); }

// The address as URL text. A URL keeps the text it was made from, so for records of this
// library the stored attribute is that text already; reading it directly spares parsing two
// URLs per comparison, which dominated the service manager's updates.
CStringRef addressText(const IAdvertisement& ad) {
  if (const auto* own = dynamic_cast<const CAdvertisement*>(&ad))
    return own->xmlAdvertisement().getAdAttribute(kAdvertisementServiceAddressAttrTag);
  return CXMLUtils::urlToString(ad.serviceAddress());
}

}  // namespace

// Filled before main, from the product configuration.
const IAdvertisement::AdvertisementKind IAdvertisement::kDefaultAdvertisementKind =
    IAdvertisement::readDefaultAdKind();

IAdvertisement::AdvertisementKind IAdvertisement::readDefaultAdKind() noexcept {
  try {
    std::optional<long> method = CKavraConfigFile().advertisingMethod();
    if (method == kDNCAdKind) return kDNCAdKind;
    if (method == kMulticastAdKind) return kMulticastAdKind;
  } catch (...) {
    // The configuration is reported by its reader; loading the library must not fail on it.
  }
  return kQuorlisAdKind;
}

IAdvertisementRef IAdvertisement::New(const IAdvertisement& src) {
  return IAdvertisementRef(new CAdvertisement(src.toXMLString(true)));
}

IAdvertisementRef IAdvertisement::New(const CStringRef& xml) {
  return IAdvertisementRef(new CAdvertisement(xml));
}

IAdvertisementRef IAdvertisement::New(const CStringRef& id, const CStringRef& name,
                                      const CStringRef& kind, const CStringRef& description,
                                      const CStringRef& data, const CStringRef& sessionID,
                                      unsigned long status, const CURLRef& address,
                                      bool singleUserMode, int singleUserID) {
  return IAdvertisementRef(new CAdvertisement(id, name, kind, description, data, sessionID, status,
                                              address, singleUserMode, singleUserID));
}

CStringRef IAdvertisement::uniqueName() const {
  CStringRef id = ostrix::nullToEmptyString(serviceID());
  CStringRef name = ostrix::nullToEmptyString(serviceName());
  const long limit = kMaxUniqueNameBytes - 1 - static_cast<long>(id->getUTF8Length());
  const std::string_view text = name->view();
  if (static_cast<long>(text.size()) > limit) {
    // The longest prefix of whole characters within the limit: back from the limit to the
    // first byte of a character (UTF-8 cannot hold half of one), in one step whatever the
    // name's length.
    std::size_t cut = limit > 0 ? static_cast<std::size_t>(limit) : 0;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    name = ostrix::CSTR(std::string(text.substr(0, cut)));
  }
  return CString::sprintf("%@-%@", name, id);
}

void IAdvertisement::parseUniqueName(const CStringRef& uniqueName, CStringRef& name, CStringRef& id) {
  name = nullptr;
  id = nullptr;
  if (!uniqueName) return;
  const long idLength = uniqueIDLength();
  const long length = uniqueName->getLength();
  const long start = length - idLength;
  const bool endsInID = length >= idLength && uniqueName->characterAt(start + 8) == u'-' &&
                        uniqueName->characterAt(start + 13) == u'-' &&
                        uniqueName->characterAt(start + 18) == u'-' &&
                        uniqueName->characterAt(start + 23) == u'-';
  if (endsInID) {
    id = uniqueName->substring(start, idLength);
    if (start - 1 > 0) name = uniqueName->substring(0, start - 1);
  } else if (length > 0) {
    name = uniqueName;
  }
}

void IAdvertisement::parseAddressURL(const CURLRef& url, CStringRef& scheme, CStringRef& host,
                                     unsigned short& port) {
  if (!url || !url->validURL()) {
    ostrix::CParamException e;
    e.concatMessage("service address url cannot be decomposed (bad url format) = '%@'",
                    ostrix::nullToEmptyString(CXMLUtils::urlToString(url)));
    throw e;
  }
  scheme = url->getScheme();
  host = url->getHostName();
  port = url->getPortNumber();
}

CStringRef IAdvertisement::curVersion() {
  return CString::sprintf("%d.%d", kCurrentMajorVersion, kCurrentMinorVersion);
}

void IAdvertisement::getCurVersion(int& major, int& minor) noexcept {
  major = kCurrentMajorVersion;
  minor = kCurrentMinorVersion;
}

bool IAdvertisement::operator==(const IAdvertisement& other) const {
  return viewOf(serviceID()) == viewOf(other.serviceID()) &&
         viewOf(serviceName()) == viewOf(other.serviceName()) &&
         viewOf(serviceKind()) == viewOf(other.serviceKind()) &&
         viewOf(serviceDescription()) == viewOf(other.serviceDescription()) &&
         viewOf(serviceHost()) == viewOf(other.serviceHost()) &&
         viewOf(serviceData()) == viewOf(other.serviceData()) &&
         viewOf(serviceSessionID()) == viewOf(other.serviceSessionID()) &&
         serviceStatus() == other.serviceStatus() &&
         serviceSingleUserMode() == other.serviceSingleUserMode() &&
         serviceSingleUserID() == other.serviceSingleUserID() &&
         viewOf(addressText(*this)) == viewOf(addressText(other));
}

}  // namespace kavra
