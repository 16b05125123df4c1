// The service manager: the update algorithm, the walk, registration with replay, the factories.
#include "ServiceManager/CServiceManager.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "Ostrix/CException.h"

namespace kavra {

using ostrix::CStringRef;

namespace {

using Guard = std::lock_guard<ostrix::CMutex>;

// ID order. Receivers hand over the same key objects update after update, and the manager
// keeps them, so most comparisons of a large set end at the pointer.
bool before(const CStringRef& a, const CStringRef& b) {
  return a.get() != b.get() && ostrix::CStringLess()(a, b);
}

const IAdReceiverRef& checkedReceiver(const IAdReceiverRef& receiver) {
  if (!receiver) throw ostrix::CNullPointerException("Error: receiver is null!");
  return receiver;
}

}  // namespace

IServiceManagerRef IServiceManager::New(IAdvertisement::AdvertisementKind kind,
                                        unsigned long scope, const CStringRef& serviceKind,
                                        double updateFrequency, double agingThreshold) {
  IAdReceiverRef receiver = IAdReceiver::New(kind, scope, updateFrequency, agingThreshold,
                                             kMulticastAddress, kMulticastPort);
  if (!receiver) {
    ostrix::CParamException error("no advertisement receiver exists for advertisement kind ");
    error.concatMessage("%d", static_cast<int>(kind));
    throw error;
  }
  // Tuned before the manager registers, so a tuning error leaves nothing registered.
  if (serviceKind) receiver->tuneInService(serviceKind);
  return IServiceManagerRef(new CServiceManager(receiver));
}

IServiceManagerRef IServiceManager::New(const IAdReceiverRef& receiver) {
  return IServiceManagerRef(new CServiceManager(receiver));
}

CServiceManager::CServiceManager(const IAdReceiverRef& receiver)
    : _servicesMutex(new ostrix::CMutex),
      _listenerMutex(new ostrix::CMutex),
      _updateMutex(new ostrix::CMutex),
      _receiver(checkedReceiver(receiver)) {
  _receiver->addListener(*this, false);
}

CServiceManager::~CServiceManager() {
  try {
    _receiver->removeListener(*this);
  } catch (...) {
    // A receiver that fails to unregister cannot be helped from a destructor.
  }
}

void CServiceManager::startListening() { _receiver->startReceiving(); }

void CServiceManager::stopListening() { _receiver->stopReceiving(false); }

unsigned CServiceManager::countServices() const {
  // Under the lock: an update on another thread may be changing the map at this moment.
  Guard guard(*_servicesMutex);
  return static_cast<unsigned>(_services.size());
}

IAdvertisementRef CServiceManager::findService(const CStringRef& serviceID) const {
  Guard guard(*_servicesMutex);
  auto found = _services.find(serviceID);
  return found == _services.end() ? IAdvertisementRef() : found->second;
}

bool CServiceManager::forEachService(IServiceManager::Listener& listener) const {
  ServiceMap snapshot;
  {
    Guard guard(*_servicesMutex);
    snapshot = _services;
  }
  for (const auto& [id, ad] : snapshot) {
    if (listener.serviceAvailable(ad)) return true;
  }
  return false;
}

void CServiceManager::addListener(IServiceManager::Listener& listener, bool replay) {
  // Holding the update lock keeps every update out between the replay and the registration,
  // so the listener hears of each service exactly once.
  Guard update(*_updateMutex);
  if (replay) forEachService(listener);
  Guard guard(*_listenerMutex);
  _listeners.insert(&listener);
}

void CServiceManager::removeListener(IServiceManager::Listener& listener) {
  Guard guard(*_listenerMutex);
  _listeners.erase(&listener);
}

void CServiceManager::adUpdate(const AdvertisementMap& advertisements) {
  Guard update(*_updateMutex);
  std::vector<IAdvertisementRef> available;
  std::vector<IAdvertisementRef> changed;
  std::vector<IAdvertisementRef> unavailable;
  {
    Guard guard(*_servicesMutex);
    const std::vector<Entry> incoming = byServiceID(advertisements);
    // Both sides are in service-ID order: one merging walk finds what came, stayed and went,
    // and brings the map up to date in place.
    auto known = _services.begin();
    for (const auto& [id, ad] : incoming) {
      while (known != _services.end() && before(known->first, id)) {
        unavailable.push_back(known->second);
        known = _services.erase(known);
      }
      if (known != _services.end() && !before(id, known->first)) {
        // The receiver hands over its stored instances, so the same instance is the same
        // record and needs no field-by-field comparison.
        if (known->second.get() != ad.get() && *known->second != *ad) changed.push_back(ad);
        known->second = ad;  // the newest instance, changed or not
        ++known;
      } else {
        available.push_back(ad);
        _services.emplace_hint(known, id, ad);
      }
    }
    while (known != _services.end()) {
      unavailable.push_back(known->second);
      known = _services.erase(known);
    }
  }
  for (const auto& ad : unavailable) sendServiceUnavailableNotification(ad);
  for (const auto& ad : available) sendServiceAvailableNotification(ad);
  for (const auto& ad : changed) sendServiceChangedNotification(ad);
}

std::vector<CServiceManager::Entry> CServiceManager::byServiceID(
    const AdvertisementMap& advertisements) const {
  std::vector<Entry> entries;
  entries.reserve(advertisements.size());
  bool ordered = true;
  auto held = _services.begin();
  for (const auto& [key, ad] : advertisements) {
    if (!ad) continue;
    // Keyed by the record's own service ID, whatever the key it arrived under. The instance
    // held already under this key is the record stored under its ID, so its ID is known
    // without reading it again (reading is most of the cost of a large unchanged set).
    CStringRef id;
    if (key) {
      while (held != _services.end() && before(held->first, key)) ++held;
      if (held != _services.end() && held->second.get() == ad.get() && !before(key, held->first)) {
        id = held->first;
      }
    }
    if (!id) {
      id = ad->serviceID();
      if (key && id && *key == *id) id = key;  // keep the receiver's own key object
    }
    if (!entries.empty() && !before(entries.back().first, id)) ordered = false;
    entries.emplace_back(std::move(id), ad);
  }
  if (!ordered) {
    // Only a receiver whose keys are not the records' IDs gets here. One service reported
    // twice counts once (the first in key order).
    const ostrix::CStringLess less;
    std::stable_sort(entries.begin(), entries.end(),
                     [&less](const Entry& a, const Entry& b) { return less(a.first, b.first); });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [&less](const Entry& a, const Entry& b) {
                                return !less(a.first, b.first) && !less(b.first, a.first);
                              }),
                  entries.end());
  }
  return entries;
}

template <class Call>
void CServiceManager::notifyListeners(const Call& call) {
  Guard guard(*_listenerMutex);
  // Another thread cannot change the set while the lock is held, but a callback on this
  // thread can (the lock is recursive): walk a copy and skip listeners removed meanwhile.
  const std::vector<IServiceManager::Listener*> listeners(_listeners.begin(), _listeners.end());
  for (IServiceManager::Listener* listener : listeners) {
    if (!_listeners.count(listener)) continue;
    try {
      call(*listener);
    } catch (...) {
      // One failing listener must not cost the others (or later events) their calls.
    }
  }
}

void CServiceManager::sendServiceAvailableNotification(const IAdvertisementRef& ad) {
  notifyListeners([&ad](IServiceManager::Listener& l) { l.serviceAvailable(ad); });
}

void CServiceManager::sendServiceUnavailableNotification(const IAdvertisementRef& ad) {
  notifyListeners([&ad](IServiceManager::Listener& l) { l.serviceUnavailable(ad); });
}

void CServiceManager::sendServiceChangedNotification(const IAdvertisementRef& ad) {
  notifyListeners([&ad](IServiceManager::Listener& l) { l.serviceChanged(ad); });
}

}  // namespace kavra
