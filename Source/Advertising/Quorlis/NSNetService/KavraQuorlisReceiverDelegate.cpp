// Browser and resolution reports of the net-service receiver.
#include "Advertising/Quorlis/NSNetService/KavraQuorlisReceiverDelegate.h"

#include <algorithm>
#include <utility>

#include "Advertising/Quorlis/NSNetService/CRAdReceiver.h"
#include "Advertising/Quorlis/NSNetService/KavraQuorlisAdvertiserDelegate.h"

namespace kavra {

namespace {
// Room reserved in each list, not a limit: a burst of 101 services only makes the vector grow.
constexpr std::size_t kCapacity = 100;
}

KavraQuorlisReceiverDelegate::KavraQuorlisReceiverDelegate(CRAdReceiver& receiver)
    : _adReceiver(receiver) {
  _services.reserve(kCapacity);
  _servicesAdded.reserve(kCapacity);
  _servicesRemoved.reserve(kCapacity);
}

// The services were given this object as their delegate, so it has to be taken out of them before
// it goes away.
KavraQuorlisReceiverDelegate::~KavraQuorlisReceiverDelegate() { stopServices(); }

void KavraQuorlisReceiverDelegate::netServiceBrowserWillSearch(CNetServiceBrowser& browser) {
  _adReceiver.browserDidStart(browser);
}

void KavraQuorlisReceiverDelegate::netServiceBrowserDidStopSearch(CNetServiceBrowser& browser) {
  // The lists are emptied first, so the receiver finds serviceCount() at 0 when it hears of the
  // stop.
  stopServices();
  _adReceiver.browserDidStop(browser);
}

void KavraQuorlisReceiverDelegate::netServiceBrowserDidNotSearch(CNetServiceBrowser&,
                                                                 int errorCode) {
  handleError(errorCode);
}

void KavraQuorlisReceiverDelegate::netServiceBrowserDidFindService(CNetServiceBrowser&,
                                                                   const CNetServiceRef& service,
                                                                   bool moreComing) {
  try {
    _servicesAdded.push_back(service);
    // Set before resolve() is called, because the result of the resolution is reported to this
    // delegate.
    service->setDelegate(this);
    if (moreComing) return;
    // With moreComing true, true, false, the third call takes all three services. The burst is
    // moved out of the member, so a report that arrives during the loop below cannot disturb the
    // iteration.
    const std::vector<CNetServiceRef> found = std::exchange(_servicesAdded, {});
    _servicesAdded.reserve(kCapacity);
    // Listed before resolving, so that a failure reported from within resolve() already finds its
    // service here to forget.
    _services.insert(_services.end(), found.begin(), found.end());
    for (const CNetServiceRef& each : found) each->resolve();
  } catch (...) {
  }
}

void KavraQuorlisReceiverDelegate::netServiceBrowserDidRemoveService(
    CNetServiceBrowser&, const CNetServiceRef& service, bool moreComing) {
  try {
    _servicesRemoved.push_back(service);
    if (moreComing) return;
    const std::vector<CNetServiceRef> removed = std::exchange(_servicesRemoved, {});
    _servicesRemoved.reserve(kCapacity);
    for (const CNetServiceRef& each : removed) {
      // Matched by isEqual, since the removal may name the service through another object than the
      // one found. A service found twice has two equal entries: the first removal drops one and
      // keeps the advertisement, the second finds none left and removes it.
      const CNetServiceRef found = findNetService(each.get());
      if (!found) continue;  // never found, or removed already
      // Cleared before forget() stops the service, so the stop sends no report back here.
      found->setDelegate(nullptr);
      forget(found);
      // Found on another interface or protocol too: the service is still there.
      if (findNetService(found.get())) continue;
      // The local reference keeps the service alive for the receiver although its list entry is
      // gone.
      _adReceiver.removeAd(*found, false);
    }
  } catch (...) {
  }
}

void KavraQuorlisReceiverDelegate::netServiceDidResolveAddress(CNetService& service) {
  _adReceiver.receiveAd(service, false);
}

void KavraQuorlisReceiverDelegate::netServiceDidNotResolve(CNetService& service, int errorCode) {
  try {
    if (const CNetServiceRef found = findNetService(&service)) forget(found);
  } catch (...) {
  }
  handleError(errorCode);
}

CNetServiceRef KavraQuorlisReceiverDelegate::findNetService(const CNetService* service) const {
  if (!service) return nullptr;
  auto found = std::find_if(_services.begin(), _services.end(),
                            [&](const CNetServiceRef& each) { return each->isEqual(*service); });
  return found == _services.end() ? nullptr : *found;
}

// Erases one entry at most, so an equal service found elsewhere stays listed. A service that is in
// no list is still stopped.
void KavraQuorlisReceiverDelegate::forget(const CNetServiceRef& service) {
  service->stop();
  auto at = std::find(_services.begin(), _services.end(), service);
  if (at != _services.end()) _services.erase(at);
}

void KavraQuorlisReceiverDelegate::stopServices() {
  for (auto* list : {&_services, &_servicesAdded, &_servicesRemoved}) {
    // Each list is emptied before its services are stopped, so nothing a stop sets off can change
    // the sequence being walked.
    for (const CNetServiceRef& service : std::exchange(*list, {})) {
      service->setDelegate(nullptr);
      service->stop();
    }
    // The exchange left a vector without storage, so the room is reserved again for the next
    // search.
    list->reserve(kCapacity);
  }
}

void KavraQuorlisReceiverDelegate::handleError(int errorCode) noexcept {
  KavraQuorlisAdvertiserDelegate::handleError(errorCode);
}

}  // namespace kavra
