// The receiver interface: collects the advertisement records that one transport delivers, keeps
// those of the service kinds it is tuned to, ages out those that stop arriving and hands the
// complete current set to its listeners. Create one with IAdReceiver::New.
#pragma once

#include <map>

#include "Advertising/IAdvertisement.h"
#include "Ostrix/CSharedObject.h"
#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

class IAdReceiver;
using IAdReceiverRef = ostrix::TSharedRef<IAdReceiver>;

// The current set of records: service ID -> record, in service-ID order.
using AdvertisementMap = std::map<ostrix::CStringRef, IAdvertisementRef, ostrix::CStringLess>;

class KAVRA_EXPORT IAdReceiver : public ostrix::CSharedObject {
 public:
  using AdvertisementMap = kavra::AdvertisementMap;

  // Seconds between two reading passes of a polling transport.
  static constexpr double kDefaultUpdateFrequency = 5.0;
  // Seconds a record may go unheard before it is dropped.
  static constexpr double kDefaultAgingThreshold = 30.0;
  // The ranges the settings take: an update frequency from 0 (a transport that does not poll)
  // to one day, an aging threshold from 0 to 30 days.
  static constexpr double kMaxUpdateFrequency = 86'400.0;
  static constexpr double kMaxAgingThreshold = 2'592'000.0;

  // Told the complete current set after every batch of work of the receiver, changed or not;
  // never a difference. A plain interface: the receiver keeps only a pointer, and the owner
  // keeps the listener alive while it is registered.
  class Listener {
   public:
    // Runs on the transport's thread (or on the thread that registers with notifyNow) with the
    // receiver's on/off flag lock and listener lock held, so never during stopReceiving and
    // never for two sets at once. The map is the listener's own; the records in it are the
    // receiver's stored instances, shared. An exception thrown here is swallowed. A listener may
    // read the receiver, add or remove listeners and stop or restart the receiver from here; it
    // must not wait for another thread that calls into the same receiver.
    virtual void adUpdate(const AdvertisementMap& advertisements) = 0;
    virtual ~Listener() = default;
  };

  ~IAdReceiver() override = default;

  // Scope bits the receiver accepts (kAdScopeLocal: records of this machine, kAdScopeNetwork:
  // records of other machines). Changing it while receiving restarts the receiver.
  virtual void setScope(unsigned long scope) = 0;
  virtual unsigned long scope() const = 0;

  // Seconds between two reading passes; read by a transport when it starts. Throws
  // CParamException naming the value for one that is not a number from 0 to
  // kMaxUpdateFrequency (a polling transport also refuses 0 when it starts).
  virtual void setUpdateFrequency(double seconds) = 0;
  virtual double updateFrequency() const = 0;

  // Seconds a record may go unheard before aging drops it (whole seconds count). Throws
  // CParamException naming the value for one that is not a number from 0 to
  // kMaxAgingThreshold.
  virtual void setAgingThreshold(double seconds) = 0;
  virtual double agingThreshold() const = 0;

  // Wants records of `serviceKind`: a kind ending in ':' or '.' is a prefix that matches every
  // kind beginning with it; any other kind is exact. Once anything is tuned in, only tuned-in
  // kinds pass. Throws CNullPointerException "Error: serviceKind is null!" for a null kind and
  // CParamException "received empty string for serviceKind" for an empty one.
  virtual void tuneInService(const ostrix::CStringRef& serviceKind) = 0;
  // Refuses records of `serviceKind` (prefix or exact, as above); same exceptions.
  virtual void tuneOutService(const ostrix::CStringRef& serviceKind) = 0;

  // Switches receiving on. Any thread.
  virtual void startReceiving() = 0;
  // Switches receiving off and drops every record, without telling the listeners. Waits for a
  // reading pass in progress (and, called from outside a listener, for a notification being
  // taken in); when it returns, no listener is being called with the old set. `wait` is for
  // transports that can also wait for their worker.
  virtual void stopReceiving(bool wait) = 0;
  // Whether receiving is switched on. Any thread.
  virtual bool receiving() const = 0;

  // Registers `listener` (by address; registering twice keeps one entry). With notifyNow it is
  // told the current set at once, on this thread, even when it was already registered.
  virtual void addListener(Listener& listener, bool notifyNow) = 0;
  // After this returns, `listener` is not being called and will not be called again (unless
  // this is called from inside that listener's own adUpdate).
  virtual void removeListener(Listener& listener) = 0;

  // Puts every stored record into `advertisements` under its service ID (replacing a value
  // already there). Callers pass an empty map.
  virtual void getAdvertisements(AdvertisementMap& advertisements) const = 0;

  // A new receiver of the given kind (kDefaultAdKind stands for the configured default), or null
  // for a kind that names no transport. Throws CParamException naming the kind when that kind's
  // transport is not part of this build, and the transport's own exceptions when it cannot be
  // set up.
  static IAdReceiverRef New(IAdvertisement::AdvertisementKind kind, unsigned long scope,
                            double updateFrequency, double agingThreshold,
                            unsigned int multicastAddress, unsigned short multicastPort);
};

}  // namespace kavra
