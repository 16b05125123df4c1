// A found DNS-SD instance: its resolution in bursts of addresses, and the order of instances.
#include "Advertising/Quorlis/CQuorlisAdvertisement.h"

#include <mutex>
#include <utility>

#include "Advertising/Quorlis/CQuorlisStrings.h"
#include "Ostrix/CException.h"

namespace kavra {

using ostrix::CStringRef;

// --- CQuorlisAddress --------------------------------------------------------------------------

CQuorlisAddress::CQuorlisAddress(const sockaddr* interface, const sockaddr* address,
                                 const char* text)
    : _interface(copyAddress(interface)), _address(copyAddress(address)) {
  // _hasText keeps a reply without a text record distinct from one whose text is empty, since
  // _textRecord is an empty string in both cases.
  if (text) {
    _textRecord = extractTextRecord(text);
    _hasText = true;
  }
}

// Keeps the raw bytes of the address, so the object does not depend on the caller's pointer
// afterwards. Null becomes an empty string, which interface() and address() turn back into null.
std::string CQuorlisAddress::copyAddress(const sockaddr* address) {
  if (!address) return {};
  // Linux socket addresses carry no length of their own: their family's structure gives it.
  return std::string(reinterpret_cast<const char*>(address),
                     DNSServiceSocketAddressLength(address));
}

// The pointer leads into this object's own string, so it must not be used after the object is
// destroyed or assigned to.
const sockaddr* CQuorlisAddress::interface() const noexcept {
  return _interface.empty() ? nullptr : reinterpret_cast<const sockaddr*>(_interface.data());
}

const sockaddr* CQuorlisAddress::address() const noexcept {
  return _address.empty() ? nullptr : reinterpret_cast<const sockaddr*>(_address.data());
}

// Drops each \x01 byte and joins what surrounds it without a separator: the bytes "a=1", \x01,
// "b=2" come out as "a=1b=2". Null gives an empty string.
std::string CQuorlisAddress::extractTextRecord(const char* text) {
  std::string joined;
  if (!text) return joined;
  for (const char* at = text; *at; ++at) {
    if (*at != '\x01') joined.push_back(*at);
  }
  return joined;
}

void CQuorlisAddress::updateTextRecord(const char* text) {
  _hasText = text != nullptr;
  _textRecord = text ? text : "";
}

// --- CQuorlisAdvertisement --------------------------------------------------------------------

CQuorlisAdvertisement::CQuorlisAdvertisement(const CStringRef& name, const CStringRef& regType,
                                             const CStringRef& domain)
    : CQuorlisService(name, regType, domain) {}

CQuorlisAdvertisement::~CQuorlisAdvertisement() = default;

void CQuorlisAdvertisement::setListener(IQuorlisResolverListener* listener) {
  std::lock_guard lock(*_mutex);
  _listener = listener;
}

// A second start throws until stopResolving has cleared _resolving; a finished burst does not
// clear it, because later replies may still bring new addresses.
void CQuorlisAdvertisement::startResolving() {
  std::lock_guard lock(*_mutex);
  if (_resolving) throw ostrix::CParamException("service already resolving");
  _resolving = true;
  // A burst cut short by a stop may have left addresses here, which would otherwise be mixed into
  // the first burst of this resolution.
  _pendingAddresses.clear();
  _dnsService = DNSServiceResolverResolve(_name ? _name->getCharPtr() : "",
                                          _regType ? _regType->getCharPtr() : "",
                                          domainArgument(),
                                          &CQuorlisAdvertisement::dns_resolve_reply, this);
  if (!static_cast<dns_service_discovery_ref>(_dnsService)) {
    // Runs with the lock held, and didNotResolveService locks the same mutex again, so that mutex
    // has to allow relocking by its own thread.
    didNotResolveService(CQuorlisAdvertisementRef(this));
  }
}

// Assigning null ends the platform's activity. _addresses is left alone, so the last complete
// burst can still be read after a stop.
void CQuorlisAdvertisement::stopResolving() {
  std::lock_guard lock(*_mutex);
  _dnsService = nullptr;
  _resolving = false;
}

bool CQuorlisAdvertisement::resolving() const {
  std::lock_guard lock(*_mutex);
  return _resolving;
}

// Hands out a copy made under the lock, so the caller can walk it while a new burst replaces the
// list.
void CQuorlisAdvertisement::getAddresses(std::vector<CQuorlisAddress>& out) const {
  std::lock_guard lock(*_mutex);
  out = _addresses;
}

namespace {

int compareStrings(const CStringRef& a, const CStringRef& b) {
  return ostrix::nullToEmptyString(a)->compare(*ostrix::nullToEmptyString(b), false);
}

// A null or empty domain counts as kLocalDomainStr, so an instance found without a domain compares
// equal to the same one that names the local domain.
const CStringRef& domainOrLocal(const CStringRef& domain) {
  return domain && !domain->isEmpty() ? domain : kLocalDomainStr;
}

}  // namespace

// The first part that differs decides: name, then type, then domain. Null and empty names or types
// count as equal.
int CQuorlisAdvertisement::compare(const CQuorlisAdvertisement& other) const {
  if (int order = compareStrings(_name, other._name)) return order;
  if (int order = compareStrings(_regType, other._regType)) return order;
  return compareStrings(domainOrLocal(_domain), domainOrLocal(other._domain));
}

// The listener pointer is read under the lock but called after its release, so this call does not
// itself hold up other threads that need the mutex while the listener works.
void CQuorlisAdvertisement::didResolveService(const CQuorlisAdvertisementRef& instance) {
  IQuorlisResolverListener* listener = nullptr;
  {
    std::lock_guard lock(*_mutex);
    listener = _listener;
  }
  if (listener) listener->didResolveService(instance);
}

void CQuorlisAdvertisement::didNotResolveService(const CQuorlisAdvertisementRef& instance) {
  std::lock_guard lock(*_mutex);
  if (_listener) _listener->didNotResolveService(instance);
}

void CQuorlisAdvertisement::didUpdateServiceTextRecord(const CQuorlisAdvertisementRef&) {}

// Collects a burst and publishes it whole. With three replies, the first two flagged as having
// more to come, two are only appended and the third replaces _addresses with all three; until then
// getAddresses returns the previous burst.
void CQuorlisAdvertisement::addAddress(const sockaddr* interface, const sockaddr* address,
                                       const char* text, bool moreComing) {
  _pendingAddresses.emplace_back(interface, address, text);
  if (moreComing) return;
  std::lock_guard lock(*_mutex);
  _addresses = std::move(_pendingAddresses);
  _pendingAddresses.clear();
}

void CQuorlisAdvertisement::dns_resolve_reply(sockaddr* interface, sockaddr* address,
                                              const char* text,
                                              DNSServiceDiscoveryReplyFlags flags,
                                              void* context) {
  if (!context) return;
  try {
    // This counted reference keeps the instance alive to the end of the callback, even if the
    // listener gives up its own reference meanwhile.
    CQuorlisAdvertisementRef self(static_cast<CQuorlisAdvertisement*>(context));
    const bool moreComing = (flags & kDNSServiceDiscoveryMoreRepliesImmediately) != 0;
    // Must come before the listener is told, so that a getAddresses call from inside
    // didResolveService already sees the completed burst.
    self->addAddress(interface, address, text, moreComing);
    if (!moreComing) self->didResolveService(self);
  } catch (...) {
    // A failing listener must not reach the platform's loop.
  }
}

}  // namespace kavra
