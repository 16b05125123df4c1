// The advertiser base: the one body of every advertiser transport (the record table of private
// copies, add/replace/remove, start/stop, the on/off flag, the optional periodic worker and the
// answer to force requests); and the advertiser factories.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "Advertising/CAdvertisement.h"
#include "Advertising/CCoalescedCall.h"
#include "Advertising/CFlagThread.h"
#include "Advertising/CLocalNotifications.h"
#include "Advertising/IAdvertiser.h"
#include "KavraSupport/CCondition.h"
#include "Ostrix/CMutex.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

// A transport supplies only what differs: how one record is published (sent in full, or
// registered), how it is withdrawn (a removal record, or an unregistration), what it can carry
// (Carrier), and whether it repeats its records on a worker thread (periodic transports) or
// publishes each record once and lets its medium keep it (event-driven transports).
//
// Locks, always taken in this order: the flag's (a worker holds it for a whole pass; add,
// replace, start, stop and the answer to a force request take it too, so none of them falls
// into a pass), then the record lock. Both are recursive. Every hook runs with both held, on
// the thread of the operation that calls it (add, replace, start: the caller's; passes: the
// worker's; force answers: the notification dispatcher's). Every public operation may be
// called from any thread.
class KAVRA_EXPORT CAdvertiser : public IAdvertiser {
 public:
  // The transports whose advertisers are built in other parts of the library; each registers
  // its constructor with registerTransport (multicast is built in).
  enum Transport { kDNCTransport, kQuorlisTransport, kNetServiceTransport };
  // Makes a transport's advertiser; the scope is ignored by transports with a fixed one.
  using TransportFactory = IAdvertiserRef (*)(unsigned long scope);

  // What one transport can carry, and how it repeats.
  struct Carrier {
    const char* name;             // what one record travels in: "one multicast datagram"
    std::size_t maxBytes;         // the longest record text it takes, in UTF-8 bytes
    bool withDeclaration;         // whether that text carries the XML declaration
    bool periodic;                // republished by a worker every broadcast interval
  };

  // Not advertising, repeat ratio 1, no record. A periodic carrier gets a worker (not started)
  // and its broadcast interval is checked: CParamException for one that is not a number of
  // seconds greater than 0.
  CAdvertiser(unsigned long scope, double broadcastInterval, const Carrier& carrier);
  // Ends the worker and the force registration (transports call endAdvertising first).
  ~CAdvertiser() override;
  CAdvertiser(const CAdvertiser&) = delete;
  CAdvertiser& operator=(const CAdvertiser&) = delete;

  // The accessors store and return their value; transports override setScope to carry a
  // change to their medium, and call this.
  void setScope(unsigned long scope) override { _scope.store(scope); }
  unsigned long scope() const override { return _scope.load(); }
  // A periodic transport checks the value (CParamException as the constructor) and gives it
  // to its worker, after a pass in progress; it takes effect at the worker's next sleep.
  void setBroadcastInterval(double seconds) override;
  double broadcastInterval() const override { return _broadcastInterval.load(); }
  void setRepeatRatio(int ratio) override { _repeatRatio.store(ratio); }
  int repeatRatio() const override { return _repeatRatio.load(); }

  // Stores a private copy (privateCopy) and, while advertising, publishes it at once, so that
  // it is out when this returns. Throws what privateCopy throws, CParamException "failed to
  // add advertisement" for an ID already stored (the stored record is kept), and what the
  // transport's publish throws (the copy stays stored and goes out with the next pass).
  void addAdvertisement(const IAdvertisementRef& ad) final;
  // The same, replacing a record stored under that ID (the transport's republish).
  void replaceAdvertisement(const IAdvertisementRef& ad) final;
  // Forgets the record with `ad`'s service ID and withdraws it, advertising or not. An unknown
  // ID or a null record changes nothing. Throws what the withdrawal throws (the record is
  // forgotten all the same).
  void removeAdvertisement(const IAdvertisementRef& ad) final;
  // Forgets every record and withdraws each one, every withdrawal attempted; throws the first
  // failure once all were tried.
  void removeAllAdvertisements() final;

  // When not advertising: publishes every record at once (each attempted; a failure is left to
  // the periodic passes, or thrown by an event-driven transport after the others were tried),
  // switches the flag on, starts the worker of a periodic transport and begins answering force
  // requests. A no-op while advertising. Throws what CThread::run throws.
  void startAdvertising() final;
  // Ends answering force requests, then, after a pass in progress, withdraws every record
  // (each attempted, the first failure thrown) and switches the flag off; the records stay
  // stored for a later start. A no-op when not advertising.
  void stopAdvertising() final;
  // The flag read under its lock, so after a pass or an operation in progress.
  bool advertising() const override;

  // Publishes every record at once while advertising (after a pass in progress); does nothing
  // when not advertising, so that a request that races with a stop never republishes what the
  // stop withdrew. What a force request of a starting receiver calls. Never throws.
  void forceUpdate() noexcept;
  // Force requests are coalesced: the first of a quiet spell is answered at once, those that
  // follow within `seconds` (CCoalescedCall::kDefaultWindow, half a second) by one answer when
  // the window ends, so that a flood of requests costs a handful of answers. 0 answers each at
  // once (tests). Any thread.
  void setForceWindow(double seconds) { _forceAnswers.setWindow(seconds); }
  // One pass of the worker now, on the calling thread, after a pass in progress, advertising
  // or not (tests and tools). Throws what the pass throws.
  void runPass();

  // The transport factories that IAdvertiser::New dispatches to. Those of transports that are
  // not part of this build throw CParamException naming the transport.
  static IAdvertiserRef NewDNCAdvertiser();
  static IAdvertiserRef NewMulticastAdvertiser(unsigned long scope, double broadcastInterval,
                                               unsigned int multicastAddress,
                                               unsigned short multicastPort);
  static IAdvertiserRef NewQuorlisAdvertiser2(unsigned long scope);
  static IAdvertiserRef NewQuorlisAdvertiser(unsigned long scope);

  // Makes a multicast advertiser (the group's IPv4 address, most significant byte first).
  using MulticastFactory = IAdvertiserRef (*)(unsigned long scope, double broadcastInterval,
                                              unsigned int multicastAddress,
                                              unsigned short multicastPort);
  // Makes `factory` the constructor of multicast advertisers and returns the one it replaces:
  // the multicast transport registers itself as the others do. Any thread.
  static MulticastFactory registerMulticastTransport(MulticastFactory factory);

  // Makes `factory` the constructor of `transport`'s advertisers and returns the one it replaces
  // (null when none). A transport registers itself when the library loads (a static registrar
  // in its own source file); tests may swap one in and put the previous one back. Any thread.
  static TransportFactory registerTransport(Transport transport, TransportFactory factory);

 protected:
  // One stored record: the private copy, and whatever the transport keeps beside it (a
  // transport that keeps more derives from Record and makes its own in newRecord).
  struct Record {
    explicit Record(CAdvertisementRef ad) : copy(std::move(ad)) {}
    virtual ~Record() = default;
    CAdvertisementRef copy;
  };

  // --- What a transport supplies (each called with both locks held) -------------------------

  // Makes the record stored for a new private copy.
  virtual std::unique_ptr<Record> newRecord(const CAdvertisementRef& copy);
  // Throws CParamException when the transport cannot carry `copy` for a reason beyond its size
  // (the carrier's own checks); nothing is stored then.
  virtual void checkCarriable(const CAdvertisement& copy) const;
  // Publishes one record in full: sends it, or registers it. Throws what the medium throws.
  virtual void publish(Record& record) = 0;
  // Publishes a record whose copy was just replaced while advertising (`previous` is the copy
  // it held; the record keeps what the transport stored beside it). By default publish. While
  // not advertising, a replaced record is made anew (newRecord) and nothing is published.
  virtual void republish(Record& record, const CAdvertisementRef& previous);
  // Withdraws one record: sends its removal record, or ends its registration. Called advertising
  // or not (a record that is not published needs nothing). Throws what the medium throws.
  virtual void withdraw(Record& record) = 0;
  // After one or more records were published by one operation or pass (the multicast
  // transport tells its local receivers to read). Throws what the medium throws.
  virtual void published();
  // The worker's pass of a periodic transport, every broadcast interval while advertising: by
  // default publishAll(). Throws what the medium throws (the pass ends; the next one retries).
  virtual void periodicPass();

  // --- What a transport may use ---------------------------------------------------------------

  // publish for every record in service-ID order, each attempted, then published(); throws the
  // first failure. Holds both locks.
  void publishAll();
  // `visit` for every record in service-ID order, each attempted; throws the first failure.
  // Holds the record lock.
  void forEachRecord(const std::function<void(const ostrix::CStringRef& id, Record&)>& visit);
  // Answers force requests: from startAdvertising until stopAdvertising, every notification
  // `name` from `sender` calls forceUpdate. Called once, from the transport's constructor.
  void answerForceRequests(const CLocalNotifications& notifications, ostrix::CStringRef name,
                           ostrix::CStringRef sender);
  // The transport's destructor calls this first: stops advertising (withdrawing every record;
  // failures dropped), ends the force registration and ends the worker without waiting out an
  // interval, so that no hook runs once it returns. Never throws.
  void endAdvertising() noexcept;

  // The short records that transports send in place of a full one: the removal record of
  // `serviceID` (its ID and the removal flag, nothing else) and its repeat record (ID and the
  // repeat flag).
  static CAdvertisementRef removalRecord(const ostrix::CStringRef& serviceID);
  static CAdvertisementRef repeatRecord(const ostrix::CStringRef& serviceID);

  // 1 while advertising is on. A worker holds its lock for a whole pass; settings that must
  // not change mid-pass take the lock too.
  mutable CCondition _advertising;

 private:
  using RecordMap = std::map<ostrix::CStringRef, std::unique_ptr<Record>, ostrix::CStringLess>;

  // The private copy stored for `ad`: parsed from its text (so every attribute is kept), with
  // this advertiser's scope written into it. Throws CNullPointerException for a null record or
  // one without service ID, CParamException naming the record, its size and the carrier's
  // limit for a text longer than the carrier takes, and what checkCarriable throws.
  CAdvertisementRef privateCopy(const IAdvertisementRef& ad) const;
  void store(const IAdvertisementRef& ad, bool replace);
  // Withdraws every record of `records`, each attempted; throws the first failure.
  void withdrawAll(RecordMap& records);
  // A bus connection made again: the records posted meanwhile were lost, so they go again.
  static void busEvent(CFNotificationCenterRef center, void* observer, CNotificationEvent event);
  static void forceRequested(CFNotificationCenterRef center, void* observer,
                             const ostrix::CStringRef& name, const ostrix::CStringRef& object,
                             const CFDictionary* userInfo);

  const Carrier _carrier;
  std::atomic<unsigned long> _scope;
  std::atomic<double> _broadcastInterval;
  std::atomic<int> _repeatRatio;
  ostrix::CMutexRef _mutex;  // the record lock
  RecordMap _records;
  std::optional<CLocalRegistration> _forceRequests;
  CCoalescedCall _forceAnswers{[this] { forceUpdate(); }};
  // The periodic transports' worker (null for event-driven ones). Last, so that it is
  // destroyed (and waits for the worker) before the members it uses.
  CFlagThreadRef _worker;
};

}  // namespace kavra
