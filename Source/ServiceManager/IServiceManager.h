// The service directory: which services exist right now, as events (available, unavailable,
// changed) and as direct questions. Create one with IServiceManager::New.
#pragma once

#include "Advertising/IAdReceiver.h"
#include "Advertising/IAdvertisement.h"
#include "Ostrix/CSharedObject.h"
#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

class IServiceManager;
using IServiceManagerRef = ostrix::TSharedRef<IServiceManager>;

// Sits on one advertisement receiver, keeps the last set of records it reported and turns every
// new set into events. Reference counted; hold it through IServiceManagerRef. Every operation
// may be called from any thread.
class KAVRA_EXPORT IServiceManager : public ostrix::CSharedObject {
 public:
  // Told about services as they come, change and go. A plain interface: the manager keeps only
  // a pointer; the owner keeps the listener alive while it is registered and removes it before
  // destroying it. Every record handed over is the manager's (or its receiver's) own instance,
  // shared, never a copy.
  //
  // Live events run on the receiver's thread with the manager's listener lock held (and the
  // receiver's own locks, see IAdReceiver::Listener), in the order unavailable, available,
  // changed, each in service-ID order. A callback may call findService, countServices and
  // forEachService, and may add or remove listeners of the same manager (a listener removed from
  // inside a callback is not called again by that update); a live-event callback may also stop
  // or start listening. A replay callback must not: the replay holds the manager's update lock,
  // which the receiver's thread, holding its receiver's locks, waits for to deliver an update.
  // An exception thrown by a live-event callback is dropped; the other listeners and the
  // remaining events of that update still follow.
  class Listener {
   public:
    // A service whose ID was not known has appeared; also called once per known service by a
    // walk (forEachService) and by a replay (addListener). Returning true stops a walk or a
    // replay; the result of a live event is ignored.
    virtual bool serviceAvailable(const IAdvertisementRef& ad) = 0;
    // A known service is missing from the receiver's set; `ad` is the last record held for it.
    virtual void serviceUnavailable(const IAdvertisementRef& ad) = 0;
    // A known service is present with a record that differs from the one held (as
    // IAdvertisement::operator!= tells); `ad` is the new record.
    virtual void serviceChanged(const IAdvertisementRef& ad) = 0;
    virtual ~Listener() = default;
  };

  ~IServiceManager() override = default;

  // Switches the receiver on (IAdReceiver::startReceiving).
  virtual void startListening() = 0;
  // Switches the receiver off. The manager keeps its services and sends no event; after a later
  // startListening, the first update reports as unavailable every service not heard again.
  virtual void stopListening() = 0;

  // How many services the manager knows (as of the last update).
  virtual unsigned countServices() const = 0;
  // The most recent record of the service with this ID, or null when it is not known.
  virtual IAdvertisementRef findService(const ostrix::CStringRef& serviceID) const = 0;
  // Calls listener.serviceAvailable once per known service, in service-ID order, on a snapshot
  // taken at the start, on the calling thread. Returns true when the listener stopped the walk
  // by returning true. Exceptions of the listener reach the caller.
  virtual bool forEachService(Listener& listener) const = 0;

  // Registers `listener` (by address; registering twice keeps one entry). With `replay`, it is
  // first told serviceAvailable for every known service, on this thread; it then learns of every
  // service exactly once, in the replay or in a later update, never both. An exception thrown
  // during the replay reaches the caller, and the listener is then not registered.
  virtual void addListener(Listener& listener, bool replay) = 0;
  // After this returns, `listener` is not being called and will not be called again (unless
  // this is called from inside one of its own callbacks). An unknown listener is ignored.
  virtual void removeListener(Listener& listener) = 0;

  // The receiver in use: tune it, change its scope or timings through it.
  virtual IAdReceiverRef adReceiver() const = 0;

  // A manager on a receiver of its own: IAdReceiver::New(kind, scope, updateFrequency,
  // agingThreshold) on the multicast group 226.45.45.45, port 1334, tuned in to `serviceKind`
  // unless that is null (a kind ending in ':' or '.' is a prefix). Callers without timings of
  // their own pass IAdReceiver::kDefaultUpdateFrequency and kDefaultAgingThreshold. The
  // receiver is not started. Throws CParamException naming the kind when no receiver exists
  // for it, CParamException "received empty string for serviceKind" for an empty service kind,
  // and whatever the transport throws when it cannot be set up.
  static IServiceManagerRef New(IAdvertisement::AdvertisementKind kind, unsigned long scope,
                                const ostrix::CStringRef& serviceKind, double updateFrequency,
                                double agingThreshold);
  // A manager on `receiver`, which it neither tunes nor starts. Throws CNullPointerException
  // "Error: receiver is null!" for a null receiver.
  static IServiceManagerRef New(const IAdReceiverRef& receiver);

  // The multicast group and port on which a manager's own receiver listens.
  static constexpr unsigned int kMulticastAddress = 0xE22D2D2D;  // 226.45.45.45
  static constexpr unsigned short kMulticastPort = 1334;
};

}  // namespace kavra
