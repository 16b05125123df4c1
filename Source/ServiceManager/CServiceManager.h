// The service manager: a listener of one advertisement receiver that compares every set the
// receiver reports with the last one and tells its own listeners what came, changed and went.
#pragma once

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "Advertising/IAdReceiver.h"
#include "Ostrix/CMutex.h"
#include "Ostrix/KavraExport.h"
#include "ServiceManager/IServiceManager.h"

namespace kavra {

class CServiceManager;
using CServiceManagerRef = ostrix::TSharedRef<CServiceManager>;

// The only implementation of IServiceManager (see there for what each operation promises).
//
// Locks, always taken in this order: _updateMutex (a whole update, or a registration with its
// replay), then _servicesMutex (the map), released before _listenerMutex (the listener set).
// _servicesMutex is never held while a listener runs. All three are recursive, so a callback
// may come back into the manager on the same thread.
class KAVRA_EXPORT CServiceManager final : public IServiceManager, public IAdReceiver::Listener {
 public:
  using ServiceMap = AdvertisementMap;

  // Uses `receiver` as it is (no tuning, not started) and registers with it at once, so updates
  // may arrive on the receiver's thread before the constructor's caller sees the object. Throws
  // CNullPointerException "Error: receiver is null!" for a null receiver.
  explicit CServiceManager(const IAdReceiverRef& receiver);
  // Unregisters from the receiver (waiting for an update in progress to end); neither stops the
  // receiver nor tells any listener anything.
  ~CServiceManager() override;

  CServiceManager(const CServiceManager&) = delete;
  CServiceManager& operator=(const CServiceManager&) = delete;

  void startListening() override;
  void stopListening() override;
  unsigned countServices() const override;
  IAdvertisementRef findService(const ostrix::CStringRef& serviceID) const override;
  bool forEachService(IServiceManager::Listener& listener) const override;
  void addListener(IServiceManager::Listener& listener, bool replay) override;
  void removeListener(IServiceManager::Listener& listener) override;
  IAdReceiverRef adReceiver() const override { return _receiver; }

  // The receiver's complete current set: the difference with the last one becomes events
  // (unavailable, then available, then changed, each in service-ID order). Runs on the
  // receiver's thread; whole updates never overlap.
  void adUpdate(const AdvertisementMap& advertisements) override;

 protected:
  // Each calls its event on every registered listener, in the set's order, under
  // _listenerMutex. An exception thrown by one listener is dropped and the next is still
  // called, so one failing listener never costs the others an event.
  void sendServiceAvailableNotification(const IAdvertisementRef& ad);
  void sendServiceUnavailableNotification(const IAdvertisementRef& ad);
  void sendServiceChangedNotification(const IAdvertisementRef& ad);

 private:
  using ListenerSet = std::set<IServiceManager::Listener*>;
  using Entry = std::pair<ostrix::CStringRef, IAdvertisementRef>;

  // The records of a receiver's set under their own service IDs, in service-ID order, each ID
  // once. _servicesMutex held.
  std::vector<Entry> byServiceID(const AdvertisementMap& advertisements) const;

  // Calls `call(listener)` on every listener registered when the call starts and still
  // registered when its turn comes (a callback may remove listeners on this thread).
  template <class Call>
  void notifyListeners(const Call& call);

  ostrix::CMutexRef _servicesMutex;
  ServiceMap _services;
  ostrix::CMutexRef _listenerMutex;
  ListenerSet _listeners;
  ostrix::CMutexRef _updateMutex;
  IAdReceiverRef _receiver;
};

}  // namespace kavra
