// The receiver base: filtering by version, scope and service kind, storage by service ID, aging
// and listener notification, shared by every receiver transport; and the receiver factories.
#pragma once

#include <atomic>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "Advertising/CAdvertisement.h"
#include "Advertising/CFlagThread.h"
#include "Advertising/CLocalNotifications.h"
#include "Advertising/IAdReceiver.h"
#include "Advertising/IClock.h"
#include "KavraSupport/CCondition.h"
#include "Ostrix/CMutex.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

// The one body of every receiver transport. A transport turns what arrives into records and
// hands them to takeIn, then calls reportArrivals once for the batch (a reading pass, one
// notification, one resolved instance); filtering, storage, aging and the listeners live here.
// A periodic transport asks for a worker (useWorker) that runs workerPass while receiving; an
// event-driven one (its own thread with a run loop) calls takeIn and reportArrivals from there,
// holding the flag's lock. A transport that hears its records through local notifications
// listens with listenTo, begun at each start and ended at each stop.
//
// Locks, always taken in this order: the on/off flag's (a worker holds it for a whole pass, and
// every call of the listeners holds it), then the listener lock, then the record lock, which is
// never held while a listener runs. The tuning lock is never held with another. All of them
// are recursive, so a listener may come back into its receiver on the same thread.
class KAVRA_EXPORT CAdReceiver : public IAdReceiver {
 public:
  // One stored record.
  struct CTimedAd {
    IAdvertisementRef advertisement;  // the record as last received
    std::time_t time = 0;             // when it was last received, seconds since 1970
  };

  // The transports whose receivers are built in separate parts of the library; each registers
  // its constructor with registerTransport (multicast is built in).
  enum Transport { kDNCTransport, kQuorlisTransport, kNetServiceTransport };
  // Makes a transport's receiver; the scope is ignored by transports with a fixed one.
  using TransportFactory = IAdReceiverRef (*)(unsigned long scope);

  // Not receiving, nothing tuned, no listener, no record; ages read the system clock. Throws
  // what setUpdateFrequency and setAgingThreshold throw for the settings.
  CAdReceiver(unsigned long scope, double updateFrequency, double agingThreshold);
  // Ends the registration and the worker (transports call endReceiving first).
  ~CAdReceiver() override;
  CAdReceiver(const CAdReceiver&) = delete;
  CAdReceiver& operator=(const CAdReceiver&) = delete;

  void setScope(unsigned long scope) override;
  unsigned long scope() const override { return _scope.load(); }
  void setUpdateFrequency(double seconds) override;
  double updateFrequency() const override { return _updateFrequency.load(); }
  void setAgingThreshold(double seconds) override;
  double agingThreshold() const override { return _agingThreshold.load(); }

  void tuneInService(const ostrix::CStringRef& serviceKind) override;
  void tuneOutService(const ostrix::CStringRef& serviceKind) override;

  // Starts (or wakes) the worker, if the transport has one, with workerInterval() between
  // passes; switches the flag on; begins the registration of listenTo; then requestRecords().
  // Throws what workerInterval and CThread::run throw (receiving stays off then).
  void startReceiving() override;
  // Ends the registration of listenTo (unless called from inside a pass or a listener, where
  // it stays and its callbacks find the flag 0), then switches the flag off (waiting for a
  // pass in progress) and drops every record without telling the listeners, both under the
  // flag's lock; `wait` is the transports' business.
  void stopReceiving(bool wait) override;
  bool receiving() const override;

  // With notifyNow, takes the flag's lock before the listener lock (so it waits for a pass in
  // progress), as every call of the listeners does.
  void addListener(Listener& listener, bool notifyNow) override;
  void removeListener(Listener& listener) override;
  void getAdvertisements(AdvertisementMap& advertisements) const override;

  // The most records a receiver keeps unless the configuration says otherwise
  // (kMaxRecordsSetting, 1 to kMaxMaxRecords): beyond it, records of new service IDs are
  // refused and counted (one console line says so, once per receiver); the records kept, with
  // their events, are untouched.
  static constexpr long kDefaultMaxRecords = 10'000;
  static constexpr const char* kMaxRecordsSetting = "receiver-max-records";
  static constexpr long kMaxMaxRecords = 10'000'000;
  // The bound the configuration gives, or kDefaultMaxRecords.
  static long configuredMaxRecords();
  // This receiver's bound (read from the configuration at construction). Any thread.
  void setMaxRecords(long records) noexcept { _maxRecords.store(records); }
  long maxRecords() const noexcept { return _maxRecords.load(); }
  // How many records of new service IDs the bound has refused so far. Any thread.
  unsigned long refusedRecords() const noexcept { return _refused.load(); }

  // Whether `text` may be a record's text: valid UTF-8 without NUL bytes. Transports drop
  // received text that is not, before parsing it.
  static bool isRecordText(std::string_view text) noexcept;

  // Reads record times from `clock` instead of the system clock (tests). The clock must outlive
  // the receiver. Any thread.
  void setClock(const IClock& clock) noexcept { _clock.store(&clock); }

  // The transport factories that IAdReceiver::New dispatches to. Those of transports that are
  // not part of this build throw CParamException naming the transport.
  static IAdReceiverRef NewDNCAdReceiver();
  static IAdReceiverRef NewMulticastAdReceiver(unsigned long scope, double updateFrequency,
                                               double agingThreshold,
                                               unsigned int multicastAddress,
                                               unsigned short multicastPort);
  static IAdReceiverRef NewQuorlisAdReceiver2(unsigned long scope);
  static IAdReceiverRef NewQuorlisAdReceiver(unsigned long scope);

  // Makes a multicast receiver (the group's IPv4 address, most significant byte first).
  using MulticastFactory = IAdReceiverRef (*)(unsigned long scope, double updateFrequency,
                                              double agingThreshold,
                                              unsigned int multicastAddress,
                                              unsigned short multicastPort);
  // Makes `factory` the constructor of multicast receivers and returns the one it replaces:
  // the multicast transport registers itself as the others do. Any thread.
  static MulticastFactory registerMulticastTransport(MulticastFactory factory);

  // Makes `factory` the constructor of `transport`'s receivers and returns the one it replaces
  // (null when none). A transport registers itself when the library loads; tests may swap one
  // in and put the previous one back. Any thread.
  static TransportFactory registerTransport(Transport transport, TransportFactory factory);

 protected:
  // --- What a transport supplies --------------------------------------------------------------

  // The worker's pass, every workerInterval() seconds while receiving, holding the flag's lock:
  // by default reportArrivals(). Exceptions end the pass only.
  virtual void workerPass();
  // The worker's interval, read at each start: by default updateFrequency(). Throws
  // CParamException for a value that is not usable (receiving stays off).
  virtual double workerInterval() const;
  // Asks the transport's advertisers for every record, at the end of each start: by default
  // nothing (a medium that keeps its records needs no asking). Throws nothing that matters:
  // exceptions are dropped.
  virtual void requestRecords();

  // --- What a transport may use ----------------------------------------------------------------

  // Gives this receiver a worker thread (not started): called once, from the transport's
  // constructor. Unless `passAtOnce`, a pass that would follow a start at once is skipped.
  void useWorker(bool passAtOnce);
  // From each start until the next stop, `callback` runs for every notification `name` from
  // `sender`, with this receiver (a CAdReceiver*) as observer. Called once, from the
  // transport's constructor.
  void listenTo(const CLocalNotifications& notifications, CFNotificationCallback callback,
                ostrix::CStringRef name, ostrix::CStringRef sender);
  // The transport's destructor calls this first: ends the registration and the worker without
  // waiting out an interval, so that no hook runs once it returns. Never throws.
  void endReceiving() noexcept;

  // Takes in one record that arrived: a removal record removes its service when it passes the
  // filters that apply to it (filterRemoval), any other record is filtered and stored
  // (receiveAdvertisement). Null does nothing. Throws what insertAdvertisement throws (a
  // record without service ID).
  void takeIn(const CAdvertisementRef& ad);
  // True when a removal record must be dropped: the filters of full records, for what it
  // carries. A newer major version than this library's, a scope it names that is outside the
  // receiver's, a kind it names that the receiver is not tuned to. (The removal records that
  // advertisers send carry only the ID and the flag, and pass.)
  bool filterRemoval(const CAdvertisement& removal);
  // The end of one batch of arrivals: ages the set, then tells the listeners. Never throws.
  void reportArrivals() noexcept;
  // For arrivals that come one notification at a time (listenTo): reportArrivals once at the
  // end of the notification center's batch, so that a burst of N notifications costs one
  // aging, one copy of the set and one listener call, not N; at once where the notification
  // functions tell no batch ends. Never throws.
  void reportAtBatchEnd() noexcept;

  // Filters `ad` and stores it when it passes. Throws what insertAdvertisement throws.
  void receiveAdvertisement(const CAdvertisementRef& ad);
  // True when `ad` must be dropped: null, a newer major version than this library's, out of
  // the receiver's scope, or of a kind the receiver is not tuned to.
  bool filterAd(const CAdvertisementRef& ad);
  // Whether records of `kind` are wanted under the current tuning.
  bool receivingAdsForService(const ostrix::CStringRef& kind);
  // Stores `ad` under its service ID with the time now, replacing what was stored; a new ID
  // beyond maxRecords() is refused (counted, nothing stored). Throws CNullPointerException
  // "Error: serviceID is null!" when the record has no ID.
  void insertAdvertisement(const IAdvertisementRef& ad);
  // Forgets the record of `serviceID`, if any.
  void removeAdvertisement(const ostrix::CStringRef& serviceID);
  // The same, for a caller that holds _adMutex.
  void deleteAdvertisement(const ostrix::CStringRef& serviceID);
  IAdvertisementRef findAdvertisementByID(const ostrix::CStringRef& serviceID) const;
  // Drops every record not heard for longer than the aging threshold (whole seconds); returns
  // whether any was dropped.
  bool ageAdvertisements();
  void clearAdvertisements();
  // Tells every listener the complete current set. Listener exceptions are swallowed. Holds
  // the flag's lock throughout (taking it when the caller does not hold it yet), so a transport
  // must not wait, while it holds that lock, for a thread of its own that reports.
  void updateListeners();

  const IClock& clock() const noexcept { return *_clock.load(); }

  // On/off flag (1 while receiving). Worker threads hold its lock for a whole pass.
  mutable CCondition _receiving;

 private:
  static bool matchesPrefix(const std::set<ostrix::CStringRef, ostrix::CStringLess>& prefixes,
                            const ostrix::CString& kind, ostrix::CStringRef& match);
  bool inScope(const CAdvertisement& ad) const;

  using KindSet = std::set<ostrix::CStringRef, ostrix::CStringLess>;

  ostrix::CMutexRef _serviceMutex;
  KindSet _tunedInPrefixes;
  KindSet _tunedInKinds;
  KindSet _tunedOutPrefixes;
  KindSet _tunedOutKinds;

  ostrix::CMutexRef _listenerMutex;
  std::set<Listener*> _listeners;

  ostrix::CMutexRef _adMutex;
  std::map<ostrix::CStringRef, CTimedAd, ostrix::CStringLess> _advertisements;

  std::atomic<unsigned long> _scope;
  std::atomic<double> _updateFrequency;
  std::atomic<double> _agingThreshold;
  std::atomic<const IClock*> _clock;
  std::atomic<long> _maxRecords;
  std::atomic<unsigned long> _refused{0};
  std::atomic<bool> _refusalReported{false};

  // The center's events for listenTo: the report due at a batch end, and a request for every
  // record when the bus connection is made again (notifications sent meanwhile were lost).
  static void busEvent(CFNotificationCenterRef center, void* observer, CNotificationEvent event);

  std::optional<CLocalRegistration> _registration;
  std::atomic<bool> _reportDue{false};
  bool _passAtOnce = true;
  // The periodic transports' worker (null for the others). Last, so that it is destroyed (and
  // waits for the worker) before the members it uses.
  CFlagThreadRef _worker;
};

}  // namespace kavra
