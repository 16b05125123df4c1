// The browse of one service type: start and stop reports, finds and removals in bursts.
#include "Advertising/Quorlis/CQuorlisBrowser.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "Advertising/Quorlis/CQuorlisAdvertisement.h"
#include "Advertising/Quorlis/CQuorlisStrings.h"
#include "Ostrix/CException.h"

namespace kavra {

using ostrix::CStringRef;

// Runs one platform browse and hands its results to an outside listener. start and stop create and
// release the browse, and report through the browser's own browserDid... methods, which change the
// state before they call the listener. Replies enter at dns_browse_reply, are filtered and
// regrouped by take, and leave through forward. One mutex guards the state and the held reply;
// start and stop still hold it when the report methods lock it again, so it has to be recursive.
// Finds and removals are forwarded after take has released it.
CQuorlisBrowser::CQuorlisBrowser(const CStringRef& regType, const CStringRef& domain)
    : _mutex(new ostrix::CMutex()), _regType(regType), _domain(domain) {}

CQuorlisBrowser::~CQuorlisBrowser() = default;

void CQuorlisBrowser::setListener(IQuorlisBrowserListener* listener) {
  std::lock_guard lock(*_mutex);
  _listener = listener;
}

IQuorlisBrowserListener* CQuorlisBrowser::listener() const {
  std::lock_guard lock(*_mutex);
  return _listener;
}

void CQuorlisBrowser::start() {
  std::lock_guard lock(*_mutex);
  // A successful start leaves _starting set; browserDidStop clears both flags, so a second start
  // needs a stop in between.
  if (_starting || _browsing) throw ostrix::CParamException("browser already started");
  _starting = true;
  _held = Reply();
  _dnsService = DNSServiceBrowserCreate(_regType ? _regType->getCharPtr() : "",
                                        _domain ? _domain->getCharPtr() : "",
                                        &CQuorlisBrowser::dns_browse_reply, this);
  const CQuorlisBrowserRef self(this);
  if (static_cast<dns_service_discovery_ref>(_dnsService)) {
    browserDidStart(self);
  } else {
    browserDidNotStart(self);
  }
}

void CQuorlisBrowser::stop() {
  std::lock_guard lock(*_mutex);
  // The browse is released before the report, so the listener hears of the stop when no reply can
  // follow.
  _dnsService = nullptr;
  _held = Reply();
  browserDidStop(CQuorlisBrowserRef(this));
}

bool CQuorlisBrowser::browsing() const {
  std::lock_guard lock(*_mutex);
  return _browsing;
}

void CQuorlisBrowser::browserDidStart(const CQuorlisBrowserRef& browser) {
  std::lock_guard lock(*_mutex);
  _browsing = true;
  if (_listener) _listener->browserDidStart(browser);
}

void CQuorlisBrowser::browserDidNotStart(const CQuorlisBrowserRef& browser) {
  std::lock_guard lock(*_mutex);
  _starting = false;
  if (_listener) _listener->browserDidNotStart(browser);
}

void CQuorlisBrowser::browserDidStop(const CQuorlisBrowserRef& browser) {
  std::lock_guard lock(*_mutex);
  _starting = false;
  _browsing = false;
  if (_listener) _listener->browserDidStop(browser);
}

void CQuorlisBrowser::didFindService(const CQuorlisAdvertisementRef& instance, bool moreComing) {
  // Only the pointer is read under the mutex. The listener runs without it and must stay alive
  // until the call returns.
  if (IQuorlisBrowserListener* outside = listener()) outside->didFindService(instance, moreComing);
}

void CQuorlisBrowser::didRemoveService(const CQuorlisAdvertisementRef& instance,
                                       bool moreComing) {
  if (IQuorlisBrowserListener* outside = listener()) {
    outside->didRemoveService(instance, moreComing);
  }
}

bool CQuorlisBrowser::accepts(const char* type, const char* domain) const {
  // The comparison is exact, so "_tsk._tcp" does not match "_tsk._tcp.", and a browser without a
  // type accepts nothing.
  if (!type || !_regType || std::strcmp(type, _regType->getCharPtr()) != 0) return false;
  if (!domain) return false;
  if (std::strcmp(domain, kLocalDomainStr->getCharPtr()) == 0) return true;
  return std::strcmp(domain, _domain ? _domain->getCharPtr() : "") == 0;
}

void CQuorlisBrowser::dns_browse_reply(DNSServiceBrowserReplyResultType result, const char* name,
                                       const char* type, const char* domain,
                                       DNSServiceDiscoveryReplyFlags flags, void* context) {
  if (!context) return;
  try {
    CQuorlisBrowserRef self(static_cast<CQuorlisBrowser*>(context));
    self->take(result, name, type, domain,
               (flags & kDNSServiceDiscoveryMoreRepliesImmediately) != 0);
  } catch (...) {
    // A failing listener must not reach the platform's loop.
  }
}

void CQuorlisBrowser::take(DNSServiceBrowserReplyResultType result, const char* name,
                           const char* type, const char* domain, bool moreComing) {
  // A reply that is dropped may be the one that ends a burst: each accepted reply is held
  // back until the next one arrives, so the last accepted reply of a burst ends it.
  Reply reply;
  // Any other result code yields no instance, but its moreComing flag still counts below, as it
  // may end the burst.
  const bool known = result == kDNSServiceBrowserReplyAddInstance ||
                     result == kDNSServiceBrowserReplyRemoveInstance;
  // Names come from the network: one that is not UTF-8 names no instance of ours.
  if (known && name && accepts(type, domain) && ostrix::CString::isValidUTF8(name)) {
    reply.found = result == kDNSServiceBrowserReplyAddInstance;
    reply.instance = new CQuorlisAdvertisement(ostrix::CSTR(name), ostrix::CSTR(type),
                                               ostrix::CSTR(domain));
  }
  // out[0] is followed by another reply and out[1] ends the burst. For A (more), B (more), then a
  // dropped last reply: A is held; B sends A out with true and is held itself; the dropped one
  // sends B out with false.
  Reply out[2];
  bool outMore[2] = {true, false};
  {
    std::lock_guard lock(*_mutex);
    // stop clears _browsing under this mutex, so a reply taken up after it goes no further and
    // leaves nothing in _held.
    if (!_browsing) return;
    if (reply.instance) {
      out[0] = std::exchange(_held, Reply());  // followed by this one
      if (moreComing) {
        _held = reply;
      } else {
        out[1] = reply;
      }
    } else if (!moreComing) {
      out[1] = std::exchange(_held, Reply());  // the burst ends without another accepted reply
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (out[i].instance) forward(out[i], outMore[i]);
  }
}

void CQuorlisBrowser::forward(const Reply& reply, bool moreComing) {
  if (reply.found) {
    didFindService(reply.instance, moreComing);
  } else {
    didRemoveService(reply.instance, moreComing);
  }
}

}  // namespace kavra
