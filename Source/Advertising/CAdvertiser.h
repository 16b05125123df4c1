// The advertiser base: the on/off flag, scope, broadcast interval and repeat ratio that every
// advertiser transport shares; and the advertiser factories.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include "Advertising/CAdvertisement.h"
#include "Advertising/CFlagThread.h"
#include "Advertising/IAdvertiser.h"
#include "KavraSupport/CCondition.h"

namespace kavra {

class CAdvertiser : public IAdvertiser {
 public:
  // The transports whose advertisers are built in other parts of the library; each registers
  // its constructor with registerTransport (multicast is built in).
  enum Transport { kDNCTransport, kQuorlisTransport, kNetServiceTransport };
  // Makes a transport's advertiser; the scope is ignored by transports with a fixed one.
  using TransportFactory = IAdvertiserRef (*)(unsigned long scope);

  // Not advertising, repeat ratio 1.
  CAdvertiser(unsigned long scope, double broadcastInterval);
  ~CAdvertiser() override;

  // The accessors store and return their value without any check; transports override the
  // setters to carry a change to their sockets and threads, and call these.
  void setScope(unsigned long scope) override { _scope.store(scope); }
  unsigned long scope() const override { return _scope.load(); }
  void setBroadcastInterval(double seconds) override { _broadcastInterval.store(seconds); }
  double broadcastInterval() const override { return _broadcastInterval.load(); }
  void setRepeatRatio(int ratio) override { _repeatRatio.store(ratio); }
  int repeatRatio() const override { return _repeatRatio.load(); }

  // Switches the flag on and wakes the transport's worker. Any thread.
  void startAdvertising() override;
  // Switches the flag off (after a pass in progress); a no-op when it is off. Any thread.
  void stopAdvertising() override;
  // The flag read under its lock, so after a pass in progress. Any thread.
  bool advertising() const override;

  // The transport factories that IAdvertiser::New dispatches to. Those of transports that are
  // not part of this build throw CParamException naming the transport.
  static IAdvertiserRef NewDNCAdvertiser();
  static IAdvertiserRef NewMulticastAdvertiser(unsigned long scope, double broadcastInterval,
                                               unsigned int multicastAddress,
                                               unsigned short multicastPort);
  static IAdvertiserRef NewQuorlisAdvertiser2(unsigned long scope);
  static IAdvertiserRef NewQuorlisAdvertiser(unsigned long scope);

  // Makes `factory` the constructor of `transport`'s advertisers and returns the one it replaces
  // (null when none). A transport registers itself when the library loads (a static registrar
  // in its own source file); tests may swap one in and put the previous one back. Any thread.
  static TransportFactory registerTransport(Transport transport, TransportFactory factory);

 protected:
  // The private copy that a transport stores of `ad`: parsed from its text (so every attribute
  // is kept), with this advertiser's scope written into it. Throws CNullPointerException for a
  // null record or one without service ID, and CParamException naming the record, its size and
  // `maxBytes` when its text (with the XML declaration if `withDeclaration`) is longer in UTF-8
  // than `maxBytes`, which is what one `carrier` ("one multicast datagram") can hold.
  CAdvertisementRef privateCopy(const IAdvertisementRef& ad, bool withDeclaration,
                                std::size_t maxBytes, const char* carrier) const;

  // The short records that transports send in place of a full one: the removal record of
  // `serviceID` (its ID and the removal flag, nothing else) and its repeat record (ID and the
  // repeat flag).
  static CAdvertisementRef removalRecord(const ostrix::CStringRef& serviceID);
  static CAdvertisementRef repeatRecord(const ostrix::CStringRef& serviceID);

  // Switches advertising on with `worker` as the transport's periodic sender: runs the worker
  // (every broadcastInterval() seconds) when it is not running and, when advertising was off,
  // calls `publish` at once under the flag's lock, so that the records are out when this
  // returns; the worker's pass that would follow at once is then skipped. A failure of
  // `publish` is left to the periodic passes. Throws what CThread::run throws (advertising
  // stays off then).
  void startWorker(CFlagThread& worker, const std::function<void()>& publish);

  // 1 while advertising is on. A transport's worker waits for 1 and holds the lock for a whole
  // pass; settings that must not change mid-pass take the lock too.
  mutable CCondition _advertising;

 private:
  std::atomic<unsigned long> _scope;
  std::atomic<double> _broadcastInterval;
  std::atomic<int> _repeatRatio;
};

}  // namespace kavra
