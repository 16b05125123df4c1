/*
 * Runs at most one DNS service search per browser and turns its replies into delegate calls. A
 * non-null _ref means a search is running; it is set and cleared under _mutex together with _self,
 * the reference that keeps the browser alive meanwhile. Delegate calls are made with _mutex
 * released, since it is not recursive and a delegate may call back into the browser.
 */
#include "Platform/CNetServiceBrowser.h"

#include "Platform/INetServiceBrowserDelegate.h"

namespace kavra {

CNetServiceBrowser::~CNetServiceBrowser() { DNSServiceDiscoveryDeallocate(_ref); }

void CNetServiceBrowser::setDelegate(INetServiceBrowserDelegate* delegate) {
  std::lock_guard lock(_mutex);
  _delegate = delegate;
}

INetServiceBrowserDelegate* CNetServiceBrowser::delegate() const {
  std::lock_guard lock(_mutex);
  return _delegate;
}

bool CNetServiceBrowser::searching() const {
  std::lock_guard lock(_mutex);
  return _ref != nullptr;
}

void CNetServiceBrowser::searchForServicesOfType(const std::string& type, const std::string& domain) {
  std::unique_lock lock(_mutex);
  INetServiceBrowserDelegate* delegate = _delegate;
  dns_service_discovery_ref ref = nullptr;
  if (!_ref)
    ref = DNSServiceBrowserCreate(type.c_str(), domain.c_str(), &CNetServiceBrowser::browseReply, this);
  if (!ref) {
    // Read before unlocking: ref is also null when a search was already running, and only _ref
    // tells that case from a failed create.
    const int error = _ref ? CNetService::kActivityInProgress : CNetService::kBadArgumentError;
    lock.unlock();
    if (delegate) delegate->netServiceBrowserDidNotSearch(*this, error);
    return;
  }
  _ref = ref;
  _loop = CRunLoop::current();
  _self = this;
  lock.unlock();
  if (delegate) delegate->netServiceBrowserWillSearch(*this);
}

void CNetServiceBrowser::stop() {
  // Declared outside the locked block, so that dropping what may be the last reference cannot
  // destroy _mutex while it is locked.
  CNetServiceBrowserRef self;
  {
    std::lock_guard lock(_mutex);
    if (!_ref) return;
    DNSServiceDiscoveryDeallocate(std::exchange(_ref, nullptr));  // never calls back
    self = std::move(_self);
  }
  // _ref is already null here, so the delegate may start a new search from this call.
  if (INetServiceBrowserDelegate* d = delegate()) d->netServiceBrowserDidStopSearch(*this);
  // The hold goes on the loop's thread, after any reply that loop has begun.
  if (_loop && !_loop->isCurrent()) _loop->post([self = std::move(self)] {});
}

void CNetServiceBrowser::browseReply(DNSServiceBrowserReplyResultType result, const char* name,
                                     const char* type, const char* domain,
                                     DNSServiceDiscoveryReplyFlags flags, void* context) {
  // Keeps the browser alive to the end of the reply even if the delegate calls stop(), which drops
  // _self.
  CNetServiceBrowserRef browser(static_cast<CNetServiceBrowser*>(context));
  INetServiceBrowserDelegate* d = browser->delegate();
  if (!d) return;
  CNetServiceRef service(new CNetService(domain, type, name));
  const bool more = flags & kDNSServiceDiscoveryMoreRepliesImmediately;
  if (result == kDNSServiceBrowserReplyAddInstance)
    d->netServiceBrowserDidFindService(*browser, service, more);
  else if (result == kDNSServiceBrowserReplyRemoveInstance)
    d->netServiceBrowserDidRemoveService(*browser, service, more);
}

}  // namespace kavra
