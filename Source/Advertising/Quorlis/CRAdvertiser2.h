// The DNS-SD advertiser: each advertisement is one registered DNS-SD service instance (its
// unique name, the port of its address, the `<ad>` text without ID and address as text
// record), which the responder announces and withdraws.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "Advertising/CAdvertiser.h"
#include "Advertising/Quorlis/CQuorlisPublisher.h"
#include "Advertising/Quorlis/CRetiringRegistrations.h"
#include "Advertising/Quorlis/CRunLoopThread.h"
#include "Platform/CRunLoopTimer.h"

namespace kavra {

// The advertiser of kind kQuorlisAdKind, event-driven (no broadcast interval). An advertiser
// of scope 1 registers under this host's type (kQuorlisStrings.hostType), any other scope under
// the network type "_tsk._tcp."; the type is chosen when a record is added. Replacing a record
// whose unique name is unchanged replaces the text record of its registration (one update);
// a changed unique name ends the registration and registers the new name.
//
// The registrations live on a thread of the advertiser's own that runs a run loop, so replies,
// name-conflict retries and the recovery after a daemon restart happen whatever the caller's
// thread does; each operation waits until the registration thread has done its part, so what
// it throws reaches the caller. Every public operation may be called from any thread.
class CRAdvertiser2 : public CAdvertiser {
 public:
  // Longest instance name a registration takes (one DNS label), in UTF-8 bytes.
  static constexpr std::size_t kMaxInstanceNameBytes = 63;
  // How long a withdrawn registration stays with the removal record as its text before it
  // ends: long enough for receivers to see that text (they follow text records within about
  // 0.1 s), so that they tell a withdrawal from a responder restart.
  static constexpr std::chrono::milliseconds kWithdrawDelay{250};

  // Starts the registration thread. Throws what CThread::run throws.
  explicit CRAdvertiser2(unsigned long scope);
  // Withdraws every registration, then ends the registration thread.
  ~CRAdvertiser2() override;

  // The stripped advertisement that the text record carries: a copy of `ad` (the eleven
  // properties of the record copy) without address, with `scope` and both flags false, and
  // without service ID unless the unique name does not give the ID back (an ID that is not
  // UUID-shaped).
  static CAdvertisementRef _stripAdvertisement(const IAdvertisement& ad, unsigned long scope);
  // The registration's text: the stripped advertisement's XML without declaration.
  static ostrix::CStringRef textRecordOf(const IAdvertisement& ad, unsigned long scope);
  // What checkCarriable checks, for an advertiser of `scope` (the net-service advertiser's
  // records go out the same way).
  static void checkRecordFits(const CAdvertisement& copy, unsigned long scope);

 protected:
  // One advertisement and its registration.
  struct AdServiceInfo : Record {
    AdServiceInfo(const CAdvertisementRef& ad, CQuorlisPublisherRef p)
        : Record(ad), publisher(std::move(p)) {}
    CQuorlisPublisherRef publisher;
  };

  std::unique_ptr<Record> newRecord(const CAdvertisementRef& copy) override;
  // CParamException for an address URL that cannot be decomposed, a unique name longer than
  // kMaxInstanceNameBytes, or a text record larger than one mDNS message carries (the message
  // gives the size and the limit).
  void checkCarriable(const CAdvertisement& copy) const override;
  // Registers the record (_startAdvertisement).
  void publish(Record& record) override;
  // One text-record update, or a new registration when the unique name changed.
  void republish(Record& record, const CAdvertisementRef& previous) override;
  // Replaces the text record by the record's removal record and ends the registration
  // kWithdrawDelay later (_stopAdvertisement), without waiting for it; a new registration
  // under the same name ends it first. Nothing when it is not registered.
  void withdraw(Record& record) override;

 private:
  CQuorlisPublisherRef newPublisher(const CAdvertisement& copy) const;
  // The listener of every publisher: tells the console of refused registrations.
  static IQuorlisPublisherListener& refusalReporter();

  ostrix::TSharedRef<CRunLoopThread> _thread;
  // Withdrawn registrations waiting to end (registration thread only).
  CRetiringRegistrations _retiring{kWithdrawDelay};
};

}  // namespace kavra
