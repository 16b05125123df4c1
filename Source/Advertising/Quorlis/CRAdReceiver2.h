// The DNS-SD receiver: browses the service types of the DNS-SD advertiser, resolves every
// instance it finds, rebuilds its advertisement from the instance name, the resolved address
// and the text record, and removes it when the instance goes.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Advertising/Quorlis/CQuorlisAdvertisement.h"
#include "Advertising/Quorlis/CQuorlisBrowser.h"
#include "Advertising/Quorlis/CReceivingThread.h"
#include "Advertising/Quorlis/CThreadedAdReceiver.h"
#include "KavraSupport/CCondition.h"
#include "Ostrix/CMutex.h"
#include "Platform/CInetSocketAddress.h"
#include "Platform/CRunLoopTimer.h"
#include "Platform/CTCPProbe.h"

namespace kavra {

// The receiver of kind kQuorlisAdKind. Scope 2 browses the network type "_tsk._tcp.", scopes 1
// and 3 also this host's type. Removals come from the responder, never from aging:
// - an instance whose text record became a removal record (what the DNS-SD advertiser sends
//   before it withdraws a registration) is removed at once;
// - an instance that goes without one (its process ended, its host vanished, or its host's
//   responder restarts and withdraws everything for a moment) is removed as soon as nothing
//   accepts connections at its address any more; while its service still accepts them, it is
//   kept for up to kRemovalHoldSeconds, and an instance found again meanwhile was never gone.
// All DNS-SD work and every listener call happen on the receiver's own thread
// (ReceivingThread), which the constructor starts; every public operation may be called from
// any thread.
class CRAdReceiver2 : public CThreadedAdReceiver {
 public:
  // The setting that bounds how many instances one receiver follows at a time; instances found
  // beyond it are ignored, said once. Each followed instance is one resolution (a resolver and
  // a record browser on its text record) in the receiver's avahi-daemon.
  static constexpr const char* kMaxInstancesSetting = "dns-sd-max-instances";
  static constexpr long kDefaultMaxInstances = 10000;
  static constexpr long kMaxMaxInstances = 1000000;
  // How long an instance that went without a removal record is kept while its service still
  // accepts connections: longer than a responder takes to restart and register again.
  static constexpr double kRemovalHoldSeconds = 10.0;
  // How long the check of its address may take before it counts as gone.
  static constexpr std::chrono::milliseconds kProbeTimeout{500};

  // With the configured bound (kMaxInstancesSetting).
  explicit CRAdReceiver2(unsigned long scope);
  // With the given bound (tests). Throws what CThread::run throws.
  CRAdReceiver2(unsigned long scope, long maxInstances);
  // Stops receiving (waiting), then ends the receiving thread.
  ~CRAdReceiver2() override;


  // On the receiving thread: the instance's advertisement (quorlisToAdvertisement) is filtered
  // and stored and, unless `moreComing`, the listeners are told. Never throws.
  void receiveAd(const CQuorlisAdvertisementRef& instance, bool moreComing);
  // On the receiving thread: the stored advertisement of the instance (what it stored, else the
  // service ID of its name, unless another instance stored that ID since) is removed and,
  // unless `moreComing`, the listeners are told. Returns whether it removed one. Never throws.
  bool removeAd(const CQuorlisAdvertisementRef& instance, bool moreComing);
  // On the receiving thread: tells the listeners, while receiving. Never throws.
  void reportRemovals();
  // The advertisement of the first resolved address that yields one, tried in addressOrder
  // with `preferredAddress` as the address in use (which it keeps where addressOrder says so),
  // or null. Throws CParamException when that address's text record is not an `<ad>` element.
  static CAdvertisementRef quorlisToAdvertisement(const CQuorlisAdvertisementRef& instance,
                                                  const std::string& preferredAddress = {});
  // "tcp://10.0.1.7:49152", "tcp://fd00.0.0.0.0.0.0.7:49152" for a resolved socket address;
  // a link-local IPv6 address carries the interface it was resolved on as the zone, the name
  // of the interface (or its index) after "%25", so that a client on this host connects
  // through it: "tcp://fe80.0.0.0.203.93ff.fe4b.7c3e%25eth1:49152" (the URL's host is
  // "fe80.0.0.0.203.93ff.fe4b.7c3e%eth1"). Empty for another family or the all-zero IPv6
  // address.
  static std::string addressText(const sockaddr* address, bool& ipv6);
  static std::string addressText(const CInetSocketAddress& address, bool& ipv6);
  // The zone of a link-local IPv6 address with a scope: its interface's name, or its index
  // when the name is missing or holds characters a URL host may not; else empty.
  static std::string linkLocalZone(const CInetSocketAddress& address);
  // Whether an address made by addressText is an IPv6 one.
  static bool isIPv6URL(const std::string& address);
  // The rule of both receivers for the address of a service resolved again: the order in
  // which the entries of a burst (their addressText, "" for one that gives none) are tried,
  // given the address in use (empty when none: burst order). That address first while the
  // burst still has it, then the other addresses of its family, then those of the other
  // family, then the empty ones, each group in burst order: a burst that lists the other
  // family first (the replies of the two families, or of two interfaces, arrive one after the
  // other) does not change the service's address, and a host that answers with another
  // address of that family gets that one. `keepInUse` tells whether the address in use stays
  // whatever entry is taken: when the burst has no address of its family (one family's
  // replies may lapse for a moment).
  static std::vector<std::size_t> addressOrder(const std::vector<std::string>& addresses,
                                               const std::string& addressInUse, bool& keepInUse);

  class ReceivingThread;
  // The receiving thread (tests).
  ReceivingThread& receivingThread() const noexcept { return *_receivingThread; }

 protected:
  CReceivingThread& thread() const noexcept override;

  static long configuredMaxInstances();

 private:
  // The address of what `instance` stored last; empty when nothing (receiving thread).
  std::string addressInUse(const CQuorlisAdvertisementRef& instance) const;
  // Whether something that `instance` stored is still stored (receiving thread).
  bool holdsRecord(const CQuorlisAdvertisementRef& instance) const;
  // Whether `instance` withdrew with a removal record; forgets it (receiving thread).
  bool takeWithdrawn(const CQuorlisAdvertisementRef& instance);
  void forget();

  ostrix::TSharedRef<ReceivingThread> _receivingThread;
  using NameMap = std::map<ostrix::CStringRef, ostrix::CStringRef, ostrix::CStringLess>;
  // Receiving thread only: full instance name -> service ID of what each instance stored, the
  // reverse (the instance that stored each ID last), and the instances that withdrew with a
  // removal record.
  NameMap _keys;
  NameMap _owners;
  std::set<ostrix::CStringRef, ostrix::CStringLess> _withdrawn;
};

// The thread of one receiver: its browsers, resolutions and control codes (CReceivingThread).
class CRAdReceiver2::ReceivingThread : public CReceivingThread,
                                       public IQuorlisBrowserListener,
                                       public IQuorlisResolverListener {
 public:
  ReceivingThread(CRAdReceiver2& receiver, long maxInstances);
  // Stops the browsers (waiting), then ends the thread.
  ~ReceivingThread() override;

  // On the receiving thread (start and stop under _mutex).
  void startBrowser() override;
  void stopBrowser() override;
  void cleanup();
  // Browsers of the receiver's scope: 2 for scopes 1 and 3, 1 for scope 2.
  int numBrowsers() const;

  // Instances being resolved (receiving thread only).
  std::size_t resolvingCount() const noexcept { return _resolvingServices.size(); }

  void browserDidStart(const CQuorlisBrowserRef& browser) override;
  void browserDidNotStart(const CQuorlisBrowserRef& browser) override;
  void browserDidStop(const CQuorlisBrowserRef& browser) override;
  void didFindService(const CQuorlisAdvertisementRef& instance, bool moreComing) override;
  void didRemoveService(const CQuorlisAdvertisementRef& instance, bool moreComing) override;
  void didResolveService(const CQuorlisAdvertisementRef& instance) override;
  void didNotResolveService(const CQuorlisAdvertisementRef& instance) override;
  void didUpdateServiceTextRecord(const CQuorlisAdvertisementRef& instance) override;

 private:
  // An instance that went without a removal record, waiting for the check of its address.
  struct PendingRemoval {
    CQuorlisAdvertisementRef instance;
    CTCPProbeRef probe;
    CRunLoopTimerRef hold;
  };
  // Removes it now, or checks its address first (see the class comment).
  void removeOrHold(const CQuorlisAdvertisementRef& instance,
                    const std::vector<CQuorlisAddress>& addresses);
  void finishRemoval(const ostrix::CStringRef& fullName);
  void cancelRemoval(const ostrix::CStringRef& fullName);

  // The browsers of the scope `scope`, network type first.
  std::vector<CQuorlisBrowserRef> browsersOf(unsigned long scope) const;

  CRAdReceiver2& _receiver;
  const long _maxInstances;
  bool _browsing = false;       // browsers started and not yet stopped
  unsigned long _browseScope = 0;  // the scope they were started for
  const CQuorlisBrowserRef _networkBrowser;
  const CQuorlisBrowserRef _hostBrowser;
  int _activeBrowsers = 0;
  std::vector<CQuorlisAdvertisementRef> _foundServices;
  std::vector<CQuorlisAdvertisementRef> _removedServices;
  std::map<CQuorlisAdvertisementRef, int, CQuorlisAdvertisementLess> _resolvingServices;
  std::map<ostrix::CStringRef, PendingRemoval, ostrix::CStringLess> _pendingRemovals;
};

}  // namespace kavra
