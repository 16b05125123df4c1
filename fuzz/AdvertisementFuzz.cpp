// Fuzz target: arbitrary bytes as received advertisement text. Whatever arrives, reading a
// record either fails with the library's exception or gives a record whose every getter works
// and whose text reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Advertising/CAdvertisement.h"
#include "Ostrix/CException.h"

using kavra::CAdvertisement;
using kavra::IAdvertisement;
using ostrix::CStringRef;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void readEverything(const CAdvertisement& ad) {
  (void)ad.entityName();
  (void)ad.serviceID();
  (void)ad.serviceName();
  (void)ad.serviceKind();
  (void)ad.serviceDescription();
  (void)ad.serviceHost();
  (void)ad.serviceData();
  (void)ad.serviceSessionID();
  (void)ad.serviceStatus();
  (void)ad.serviceNetProtocolInfo();
  (void)ad.serviceSingleUserMode();
  (void)ad.serviceSingleUserID();
  (void)ad.scope();
  (void)ad.removalFlag();
  (void)ad.repeatFlag();
  int major = 0, minor = 0;
  ad.getVersion(major, minor);
  (void)ad.isSupported(ostrix::CSTR("ipv4"));
  (void)ad.isSupported(ostrix::CSTR("ipv6"));

  CURLRef address = ad.serviceAddress();
  if (address) {
    CStringRef scheme, host;
    unsigned short port = 0;
    try {
      IAdvertisement::parseAddressURL(address, scheme, host, port);
      check(address->validURL() && scheme && host);
    } catch (const ostrix::CParamException&) {
      check(!address->validURL());
    }
  }

  CStringRef unique = ad.uniqueName();
  CStringRef name, id;
  IAdvertisement::parseUniqueName(unique, name, id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CStringRef xml(new ostrix::CString(reinterpret_cast<const char*>(data), size));
  CAdvertisement ad;
  try {
    ad.fromXMLString(xml);
  } catch (const ostrix::CException&) {
    readEverything(ad);  // refused text leaves the record as it was, and usable
    check(ad.toXMLString(false)->getStringRef() == "<ad ver=\"2.1\"/>");
    return 0;
  }
  readEverything(ad);

  // What the record writes reads back as the same record, and writes the same text again.
  CStringRef bare = ad.toXMLString(false);
  CStringRef whole = ad.toXMLString(true);
  CAdvertisement back(bare);
  check(back.xmlAdvertisement() == ad.xmlAdvertisement());
  check(back.toXMLString(true)->getStringRef() == whole->getStringRef());
  CAdvertisement copy(ad);
  check(copy == ad);
  return 0;
}
