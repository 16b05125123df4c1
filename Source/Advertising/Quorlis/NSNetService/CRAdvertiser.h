// The net-service advertiser: each advertisement is one published net service with the
// instance name, type, port and text record that the DNS-SD advertiser gives it; a name taken
// on the network gives the advertisement itself the next service name ("N 2", "N 3", ...).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "Advertising/CAdvertiser.h"
#include "Advertising/Quorlis/CRAdvertiser2.h"
#include "Advertising/Quorlis/CRetiringRegistrations.h"
#include "Advertising/Quorlis/CRunLoopThread.h"
#include "Advertising/Quorlis/NSNetService/KavraQuorlisAdvertiserDelegate.h"
#include "KavraSupport/CCondition.h"
#include "Platform/CNetService.h"

namespace kavra {

// Made by CAdvertiser::NewQuorlisAdvertiser. Event-driven (no broadcast interval). An
// advertiser of scope 1 publishes under this host's type, any other scope under "_tsk._tcp.";
// the type is chosen when a record is added.
//
// After a name conflict the entry keeps the unique name the caller asked for (requestedName)
// and publishes the advertisement with the next service name; a later replacement whose
// unique name is still the one asked for only replaces the text record of that publication
// (carrying the service name it is published under), while a changed unique name ends the
// publication and publishes the new name.
//
// The net services live on a thread of the advertiser's own that runs a run loop, so their
// delegate messages and the conflict re-publications happen whatever the callers' threads do.
// Every operation runs its part there and waits for it. A text replacement never waits for the
// announcement of the publication, which only that thread could deliver: a net service
// announces it before publish returns, so a replacement right after publishing, on that thread
// too, finds it announced. Every public operation may be called from any thread.
class CRAdvertiser : public CAdvertiser {
 public:
  // Starts the publishing thread. Throws what CThread::run throws.
  explicit CRAdvertiser(unsigned long scope);
  // Withdraws every publication, then ends the publishing thread.
  ~CRAdvertiser() override;

  // The name to try after `name` was taken: a final run of digits after a space counts up
  // ("N 9" -> "N 10"); anything else gets " 2" ("" -> " 2", "v2" -> "v2 2", "12" -> "12 2").
  static ostrix::CStringRef makeUniqueServiceName(const ostrix::CStringRef& name);
  // The advertisement a resolved net service carries: its text record as `<ad>` element, the
  // ID and name its instance name gives where the text has none, and the address "tcp://
  // host:port" of its first IPv4 or non-zero IPv6 address in CRAdReceiver2::addressOrder, with
  // `addressInUse` (what the service had so far; empty for none) as the address in use, which
  // it keeps where that order says so. Null without such an address. Throws what
  // CAdvertisement throws for a text that is no `<ad>` element.
  static CAdvertisementRef netServiceToAdvertisement(const CNetService& service,
                                                     const std::string& addressInUse = {});

  // The advertisement published under the instance name `name` (after a conflict, with its
  // new service name), or null.
  IAdvertisementRef findAdvertisementByQuorlisName(const ostrix::CStringRef& name) const;
  // Delegate messages, on the publishing thread.
  void confirmPublish(CNetService& service);
  // The name of `service` is taken: its advertisement is published under the next service
  // name (makeUniqueServiceName), keeping the name the caller asked for.
  void resolveNameConflict(CNetService& service);
  // The publication of `service` failed otherwise: it is over.
  void publicationEnded(CNetService& service);

  // The publishing thread (tests).
  CRunLoopThread& publishingThread() const noexcept { return *_thread; }

 protected:
  // One advertisement and its net service. Every field but `copy` belongs to the publishing
  // thread.
  struct NetServiceAdInfo : Record {
    explicit NetServiceAdInfo(const CAdvertisementRef& ad) : Record(ad) {}
    CAdvertisementRef advertisement;  // as published (after a conflict, renamed)
    ostrix::CStringRef requestedName;  // the unique name the caller's advertisement asks for
    CNetServiceRef netService;
    CCondition published{0};  // 1 once the publication is announced
  };

  std::unique_ptr<Record> newRecord(const CAdvertisementRef& copy) override;
  // CParamException for an address URL that cannot be decomposed, a unique name longer than
  // one DNS label or a text record larger than one mDNS message carries.
  void checkCarriable(const CAdvertisement& copy) const override;
  // Publishes the entry's net service with the stripped advertisement as text record.
  void publish(Record& record) override;
  // Keeps the publication and replaces its text while the unique name is still the one asked
  // for; otherwise publishes the new name in its place.
  void republish(Record& record, const CAdvertisementRef& previous) override;
  // A publication's text becomes the record's removal record, and its net service stops (a
  // goodbye) CRAdvertiser2::kWithdrawDelay later, without waiting for it; a new publication
  // under the same name stops it first. The entry stays for a later start.
  void withdraw(Record& record) override;

 private:
  // On the publishing thread.
  void _startAdvertisement(NetServiceAdInfo& entry);
  void _stopAdvertisement(NetServiceAdInfo& entry);
  // Ends the entry's publication and publishes `ad` under its unique name.
  void _publishAnew(NetServiceAdInfo& entry, const CAdvertisementRef& ad);
  void _updateText(NetServiceAdInfo& entry);
  void _unindex(NetServiceAdInfo& entry);
  NetServiceAdInfo* _findNetServiceAdInfoByQuorlisName(const std::string& name) const;
  CNetServiceRef newNetService(const CAdvertisement& ad) const;

  KavraQuorlisAdvertiserDelegate _delegate{*this};
  ostrix::TSharedRef<CRunLoopThread> _thread;
  // The entries being published, by instance name (publishing thread only): what the delegate
  // messages find their entry by, without the locks that callers hold while they wait for
  // this thread.
  std::map<std::string, NetServiceAdInfo*> _netServices;
  // Withdrawn publications waiting to end (publishing thread only).
  CRetiringRegistrations _retiring{CRAdvertiser2::kWithdrawDelay};
};

}  // namespace kavra
