/*
 * Runs one DNS-SD registration or resolution at a time and turns its replies into delegate calls.
 * Starting one stores the reference in _ref, the calling thread's loop in _loop and a handle to
 * the object itself in _self, since the replies carry only a raw pointer. Every ending, whether by
 * stop(), timeout or error, goes through _end(), then the delegate, then release(). _mutex guards
 * the changing state and is let go before the delegate is called, because the delegate may call
 * back into methods that lock it.
 */
#include "Platform/CNetService.h"

#include <netinet/in.h>

#include <chrono>

#include "Ostrix/CException.h"
#include "Platform/CDNSTextRecord.h"
#include "Platform/INetServiceDelegate.h"

namespace kavra {

namespace {

// Used for comparison only; the system is given the domain as it was set. Without its final dot,
// "local" does not equal "".
std::string normalDomain(const std::string& d) { return d.empty() ? "local." : d; }

int netServiceError(DNSServiceRegistrationReplyErrorType error) {
  switch (error) {
    case kDNSServiceDiscoveryNameConflict: return CNetService::kCollisionError;
    case kDNSServiceDiscoveryBadParamErr: return CNetService::kBadArgumentError;
    case kDNSServiceDiscoveryNoSuchNameErr: return CNetService::kNotFoundError;
    default: return CNetService::kUnknownError;
  }
}

}  // namespace

CNetService::CNetService(std::string domain, std::string type, std::string name, uint16_t port)
    : _domain(std::move(domain)), _type(std::move(type)), _name(std::move(name)), _port(port) {}

CNetService::CNetService(std::string domain, std::string type, std::string name)
    : CNetService(std::move(domain), std::move(type), std::move(name), 0) {}

// The hold in _self is given up through _end(), which also clears _ref and _timeout, so after a
// normal ending neither is left here.
CNetService::~CNetService() {
  if (_timeout) _timeout->invalidate();
  DNSServiceDiscoveryDeallocate(_ref);
}

void CNetService::setDelegate(INetServiceDelegate* delegate) {
  std::lock_guard lock(_mutex);
  _delegate = delegate;
}

INetServiceDelegate* CNetService::delegate() const {
  std::lock_guard lock(_mutex);
  return _delegate;
}

// Locked because a resolution overwrites the port with the resolved one.
uint16_t CNetService::port() const {
  std::lock_guard lock(_mutex);
  return _port;
}

void CNetService::setProtocolSpecificInformation(std::string text) {
  std::lock_guard lock(_mutex);
  _text = std::move(text);
}

std::string CNetService::protocolSpecificInformation() const {
  std::lock_guard lock(_mutex);
  return _text;
}

std::vector<CInetSocketAddress> CNetService::addresses() const {
  std::lock_guard lock(_mutex);
  return _addresses;
}

// Needs no lock: the three compared strings are const.
bool CNetService::isEqual(const CNetService& other) const {
  return _name == other._name && _type == other._type &&
         normalDomain(_domain) == normalDomain(other._domain);
}

void CNetService::publish() {
  std::unique_lock lock(_mutex);
  INetServiceDelegate* delegate = _delegate;
  // A set _ref marks a running activity of either kind; it is left undisturbed and only the new
  // request is reported as failed.
  if (_ref) {
    lock.unlock();
    if (delegate) delegate->netServiceDidNotPublish(*this, kActivityInProgress);
    return;
  }
  dns_service_discovery_ref ref =
      DNSServiceRegistrationCreate(_name.c_str(), _type.c_str(), _domain.c_str(), htons(_port),
                                   _text.c_str(), &CNetService::registrationReply, this);
  if (!ref) {
    lock.unlock();
    if (delegate) delegate->netServiceDidNotPublish(*this, kBadArgumentError);
    return;
  }
  _ref = ref;
  _publishing = true;
  _loop = CRunLoop::current();
  // Set before the lock is released, so the object outlives the delegate call below even if the
  // delegate drops the last outside handle.
  _self = this;
  lock.unlock();
  if (delegate) delegate->netServiceWillPublish(*this);
}

void CNetService::resolveWithTimeout(double timeoutSeconds) {
  std::unique_lock lock(_mutex);
  INetServiceDelegate* delegate = _delegate;
  dns_service_discovery_ref ref = nullptr;
  if (!_ref)
    ref = DNSServiceResolverResolve(_name.c_str(), _type.c_str(), _domain.c_str(),
                                    &CNetService::resolveReply, this);
  if (!ref) {
    lock.unlock();
    if (delegate) delegate->netServiceDidNotResolve(*this, _ref ? kActivityInProgress : kBadArgumentError);
    return;
  }
  _ref = ref;
  _loop = CRunLoop::current();
  _self = this;
  // A resolution stopped in the middle of a burst leaves addresses here. They would join the new
  // first burst and also keep its text from being stored, as resolveReply() takes the text only
  // while this list is empty.
  _pending.clear();
  auto delay = std::chrono::duration_cast<CRunLoop::Clock::duration>(
      std::chrono::duration<double>(timeoutSeconds));
  // The raw this stays valid because _self holds the object until _end(), which also invalidates
  // the timer.
  _timeout = _loop->addTimer(delay, [this] { finish(kTimeoutError, false); });
}

void CNetService::stop() {
  // The local handle keeps the object alive while the delegate runs; release() must come last, as
  // it may free the object.
  CNetServiceRef self = _end();
  if (!self) return;
  if (INetServiceDelegate* d = delegate()) d->netServiceDidStop(*this);
  release(std::move(self));
}

DNSServiceRegistrationReplyErrorType CNetService::updateTextRecord(std::string_view data,
                                                                   uint32_t ttl) {
  // The size is passed on as 16 bits, so 65535 bytes is the most that fits. Checked first, so it
  // throws even when nothing is being published.
  if (data.size() > UINT16_MAX)
    throw ostrix::CParamException(
        ("text record too large for one mDNS message: " + std::to_string(data.size()) + " bytes")
            .c_str());
  std::lock_guard lock(_mutex);
  if (!_ref || !_publishing) return kDNSServiceDiscoveryBadReferenceErr;
  DNSServiceRegistrationReplyErrorType result = DNSServiceRegistrationUpdateRecord(
      _ref, 0, static_cast<uint16_t>(data.size()), data.data(), ttl);
  CDNSTextRecord::Strings strings;
  // Only an accepted update that also parses replaces _text. It is rebuilt in the registration
  // form: the runs "a=1" and "b=2" become "a=1", 0x01, "b=2".
  if (result == kDNSServiceDiscoveryNoError && CDNSTextRecord::parseWireForm(data, strings)) {
    _text.clear();
    for (const auto& s : strings) {
      if (&s != &strings.front()) _text += '\x01';
      _text += s;
    }
  }
  return result;
}

// The reference is freed under the lock: freeing never calls back, and updateTextRecord on
// another thread never uses a freed one.
CNetServiceRef CNetService::_end() {
  std::lock_guard lock(_mutex);
  // Whoever comes first, stop(), the timer or a failed reply, takes the hold; a later one gets
  // null and reports nothing, so an activity ends with one report. _loop stays set because
  // release() still needs it.
  if (!_ref) return nullptr;
  DNSServiceDiscoveryDeallocate(std::exchange(_ref, nullptr));
  if (_timeout) _timeout->invalidate();
  _timeout = nullptr;
  _publishing = false;
  return std::move(_self);
}

void CNetService::finish(int errorCode, bool publishing) {
  CNetServiceRef self = _end();
  if (!self) return;
  if (INetServiceDelegate* d = delegate()) {
    if (publishing)
      d->netServiceDidNotPublish(*this, errorCode);
    else
      d->netServiceDidNotResolve(*this, errorCode);
  }
  release(std::move(self));
}

// Lets go of the service's hold on itself on its loop's thread, after any reply that loop has
// begun, so that a reply never runs on a freed service. The last thing a caller does.
void CNetService::release(CNetServiceRef self) {
  CRunLoopRef loop = _loop;
  if (!loop || loop->isCurrent()) return;  // `self` goes here, possibly with this object
  // The empty task only carries the handle, which is dropped on the loop's thread when the task is
  // destroyed.
  loop->post([self = std::move(self)] {});
}

void CNetService::registrationReply(DNSServiceRegistrationReplyErrorType error, void* context) {
  CNetServiceRef service(static_cast<CNetService*>(context));  // the delegate may stop it
  // Any error ends the publication; success leaves _ref and _self in place until stop().
  if (error != kDNSServiceDiscoveryNoError) return service->finish(netServiceError(error), true);
  if (INetServiceDelegate* d = service->delegate()) d->netServiceDidPublish(*service);
}

void CNetService::resolveReply(sockaddr*, sockaddr* address, const char* text,
                               DNSServiceDiscoveryReplyFlags flags, void* context) {
  auto* service = static_cast<CNetService*>(context);
  // Declared outside the lock's scope, so the mutex is unlocked before this handle can free the
  // object that contains it.
  CNetServiceRef keep(service);
  {
    std::lock_guard lock(service->_mutex);
    // The first reply of a burst supplies the text; the texts of the later ones are ignored.
    if (service->_pending.empty()) service->_pendingText = text;
    service->_pending.push_back(CInetSocketAddress::of(address));
    // Addresses are gathered until a reply comes without this flag: of three replies, the first
    // two return here and the third publishes all three addresses at once.
    if (flags & kDNSServiceDiscoveryMoreRepliesImmediately) return;
    service->_addresses = std::move(service->_pending);
    service->_pending.clear();
    service->_text = service->_pendingText;
    if (!service->_addresses.empty()) service->_port = service->_addresses.front().port;
    // The first complete burst ends the time limit but not the resolution; later bursts replace
    // the addresses, text and port.
    if (service->_timeout) service->_timeout->invalidate();
    service->_timeout = nullptr;
  }
  if (INetServiceDelegate* d = service->delegate()) d->netServiceDidResolveAddress(*service);
}

}  // namespace kavra
