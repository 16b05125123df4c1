/*
 * Keeps a service advertisement as one XML element and nothing else, so parsing, writing and
 * reading single properties all act on the same state. Two of the constructors fill that element
 * through the public setters, one from another record's getters and one from its arguments; the
 * copy constructor delegates to the first of these. The protocol check is the one place with logic
 * of its own: it decides from the version stored in the element.
 */
#include "Advertising/CAdvertisement.h"

#include "Ostrix/CInetAddress.h"

using ostrix::CStringRef;

namespace kavra {

CAdvertisement::CAdvertisement() = default;

CAdvertisement::CAdvertisement(const CStringRef& xml) : _xml(xml) {}

// Reads through the interface, so the source may be any implementation. The element starts as a
// default one and its version is not overwritten: a source parsed from text without a version
// reads 1.0, while the copy made here reads 2.1 and therefore reports IPv6 as supported.
CAdvertisement::CAdvertisement(const IAdvertisement& src) : IAdvertisement() {
  setServiceID(src.serviceID());
  setServiceName(src.serviceName());
  setServiceKind(src.serviceKind());
  setServiceDescription(src.serviceDescription());
  setServiceHost(src.serviceHost());
  setServiceData(src.serviceData());
  setServiceSessionID(src.serviceSessionID());
  setServiceStatus(src.serviceStatus());
  setServiceAddress(src.serviceAddress());
  setServiceSingleUserMode(src.serviceSingleUserMode());
  setServiceSingleUserID(src.serviceSingleUserID());
}

// The cast picks the interface overload; without it the constructor would delegate to itself.
// Scope and flags are lost here too, which is why CAdvertiser::privateCopy copies through the XML
// text instead.
CAdvertisement::CAdvertisement(const CAdvertisement& src)
    : CAdvertisement(static_cast<const IAdvertisement&>(src)) {}

// The host is not a parameter because the record describes a service on this machine.
// Network-protocol info, scope and flags stay unset. An ID, kind or session ID holding a NUL byte
// makes its setter throw, and then no object comes into being.
CAdvertisement::CAdvertisement(const CStringRef& id, const CStringRef& name,
                               const CStringRef& kind, const CStringRef& description,
                               const CStringRef& data, const CStringRef& sessionID,
                               unsigned long status, const CURLRef& address, bool singleUserMode,
                               int singleUserID) {
  setServiceID(id);
  setServiceName(name);
  setServiceKind(kind);
  setServiceDescription(description);
  setServiceHost(ostrix::CInetAddress::getHostName(true));
  setServiceData(data);
  setServiceSessionID(sessionID);
  setServiceStatus(status);
  setServiceAddress(address);
  setServiceSingleUserMode(singleUserMode);
  setServiceSingleUserID(singleUserID);
}

CAdvertisement::~CAdvertisement() = default;

CStringRef CAdvertisement::entityName() const { return _xml.entityName(); }
CStringRef CAdvertisement::toXMLString(bool withHeader) const { return _xml.toXMLString(withHeader); }
void CAdvertisement::fromXMLString(const CStringRef& xml) { _xml.fromXMLString(xml); }

// Can be null; CAdvertiser checks for that before it uses the ID as the key of its record map.
CStringRef CAdvertisement::serviceID() const { return _xml.serviceID(); }
CStringRef CAdvertisement::serviceName() const { return _xml.serviceName(); }
CStringRef CAdvertisement::serviceKind() const { return _xml.serviceKind(); }
CStringRef CAdvertisement::serviceDescription() const { return _xml.serviceDescription(); }
CStringRef CAdvertisement::serviceHost() const { return _xml.serviceHost(); }
CStringRef CAdvertisement::serviceData() const { return _xml.serviceData(); }
CStringRef CAdvertisement::serviceSessionID() const { return _xml.serviceSessionID(); }
unsigned long CAdvertisement::serviceStatus() const { return _xml.serviceStatus(); }
CURLRef CAdvertisement::serviceAddress() const { return _xml.serviceAddress(); }
CStringRef CAdvertisement::serviceNetProtocolInfo() const { return _xml.serviceNetProtocolInfo(); }
bool CAdvertisement::serviceSingleUserMode() const { return _xml.serviceSingleUserMode(); }
int CAdvertisement::serviceSingleUserID() const { return _xml.serviceSingleUserID(); }

// IPv4 is supported whatever the version, IPv6 depends on it, and a null or other protocol string
// is not supported.
bool CAdvertisement::isSupported(const CStringRef& protocol) const {
  if (!protocol) return false;
  if (protocol->view() == kAdvertisementServiceNetProtocolIPv4) return true;
  if (protocol->view() != kAdvertisementServiceNetProtocolIPv6) return false;
  // Peers understand IPv6 addresses from format 2.1 on, later versions included.
  int major = 0, minor = 0;
  getVersion(major, minor);
  // Version 2.1 passes by the second test and 3.0 by the first, although its minor number is 0.
  // Version 2.0 fails both, as does a record without a version, which reads 1.0.
  return major > 2 || (major == 2 && minor >= 1);
}

unsigned long CAdvertisement::scope() const { return _xml.scope(); }
bool CAdvertisement::removalFlag() const { return _xml.removalFlag(); }
bool CAdvertisement::repeatFlag() const { return _xml.repeatFlag(); }
void CAdvertisement::getVersion(int& major, int& minor) const { _xml.getVersion(major, minor); }

void CAdvertisement::setServiceID(const CStringRef& id) { _xml.setServiceID(id); }
void CAdvertisement::setServiceName(const CStringRef& name) { _xml.setServiceName(name); }
void CAdvertisement::setServiceKind(const CStringRef& kind) { _xml.setServiceKind(kind); }
void CAdvertisement::setServiceDescription(const CStringRef& description) {
  _xml.setServiceDescription(description);
}
void CAdvertisement::setServiceHost(const CStringRef& host) { _xml.setServiceHost(host); }
void CAdvertisement::setServiceData(const CStringRef& data) { _xml.setServiceData(data); }
void CAdvertisement::setServiceSessionID(const CStringRef& sessionID) {
  _xml.setServiceSessionID(sessionID);
}
void CAdvertisement::setServiceNetProtocolInfo(const CStringRef& info) {
  _xml.setServiceNetProtocolInfo(info);
}
void CAdvertisement::setServiceStatus(unsigned long status) { _xml.setServiceStatus(status); }
void CAdvertisement::setServiceAddress(const CURLRef& address) { _xml.setServiceAddress(address); }
void CAdvertisement::setServiceSingleUserMode(bool singleUserMode) {
  _xml.setServiceSingleUserMode(singleUserMode);
}
void CAdvertisement::setServiceSingleUserID(int singleUserID) {
  _xml.setServiceSingleUserID(singleUserID);
}
// An advertiser overwrites this value with its own scope in the copy it stores.
void CAdvertisement::setScope(unsigned long scope) { _xml.setScope(scope); }
void CAdvertisement::setRemovalFlag(bool removal) { _xml.setRemovalFlag(removal); }
void CAdvertisement::setRepeatFlag(bool repeat) { _xml.setRepeatFlag(repeat); }
// Also changes the answer of isSupported for IPv6: setting 2 and 0 turns it off, 2 and 1 turns it
// on.
void CAdvertisement::setVersion(int major, int minor) { _xml.setVersion(major, minor); }

}  // namespace kavra
