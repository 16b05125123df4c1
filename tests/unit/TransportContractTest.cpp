// The contract that every advertiser and receiver transport keeps, run against each transport
// over its test doubles: what is published when, what is refused, what a stop withdraws, when
// a force request is answered, and what reaches a receiver's listeners.
//
// Adding a transport: write a harness struct like MulticastTransport below and add it to
// `Transports`. A harness has
//   - a default constructor that sets up fresh test doubles (and a destructor that resets
//     them), and `static constexpr const char* kName`;
//   - IAdvertiserRef makeAdvertiser() and IAdReceiverRef makeReceiver(): stopped, on the
//     doubles;
//   - CAdvertisementRef record(const char* id, const char* name) (a record the transport can
//     carry and its receiver keeps) and CAdvertisementRef oversized(const char* id);
//   - unsigned long advertisedScope(): the scope written into published records;
//   - std::vector<Published> takePublished(): what the advertisers published since the last
//     call, in order (a full record, or the withdrawal of an ID);
//   - void deliver(): carries everything published so far to the receivers and lets them take
//     it in (for a transport with a thread of its own: waits, bounded, until they have);
//   - void forceRequest(): a starting receiver's request for every record reaches the
//     advertisers (a transport without such requests makes it do nothing and says so with
//     `static constexpr bool kForceRequests = false`);
//   - void failNextSends(std::size_t count): the medium refuses the next `count` sends (a
//     transport whose withdrawals cannot fail says so with
//     `static constexpr bool kFailingWithdrawals = false`);
//   - optionally `static constexpr bool kKeepsRecords = true` for a medium that keeps what is
//     published (registrations), where a stopped advertiser has nothing to withdraw.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Advertising/IAdReceiver.h"
#include "Advertising/IAdvertiser.h"
#include "Advertising/Multicast/CMAdReceiver.h"
#include "Advertising/Multicast/CMAdvertiser.h"
#include "Advertising/Multicast/CMulticastStrings.h"
#include "Advertising/Notification/CDNCAdReceiver.h"
#include "Advertising/Notification/CDNCAdvertiser.h"
#include "Advertising/Notification/CDNCStrings.h"
#include "Advertising/Quorlis/CRAdReceiver2.h"
#include "Advertising/Quorlis/CRAdvertiser2.h"
#include "Advertising/Quorlis/NSNetService/CRAdReceiver.h"
#include "Advertising/Quorlis/NSNetService/CRAdvertiser.h"
#include "Ostrix/CException.h"
#include "support/CFakeDatagramSender.h"
#include "support/CFakeNotifications.h"
#include "support/CRecordingDNSBackend.h"
#include "support/CSetRecorder.h"
#include "support/TestRecords.h"

namespace kavra {
namespace {

using ostrix::CSTR;
using test::CFakeNotifications;

// One thing an advertiser published: a full record, or the withdrawal of `id`.
struct Published {
  std::string id;
  bool withdrawal = false;
  std::string name;         // of a full record
  unsigned long scope = 0;  // of a full record
};

std::vector<std::string> idsOf(const std::vector<Published>& published) {
  std::vector<std::string> out;
  for (const auto& p : published) out.push_back((p.withdrawal ? "-" : "") + p.id);
  return out;
}

Published publishedFrom(const CAdvertisement& ad) {
  return Published{test::text(ad.serviceID()), ad.removalFlag(),
                   ad.serviceName() ? test::text(ad.serviceName()) : "", ad.scope()};
}

// --- Harnesses ------------------------------------------------------------------------------

struct MulticastTransport {
  static constexpr const char* kName = "multicast";
  static constexpr bool kForceRequests = true;

  MulticastTransport() {
    CFakeNotifications::instance().reset();
    sender->join(source);
  }
  ~MulticastTransport() { CFakeNotifications::instance().reset(); }

  // Force requests and reads answered each at once: the suite delivers on its own thread.
  IAdvertiserRef makeAdvertiser() {
    ostrix::TSharedRef<CMAdvertiser> advertiser(new CMAdvertiser(
        3, 3600, IDatagramSenderRef(sender.get()), CFakeNotifications::functions()));
    advertiser->setForceWindow(0);
    return advertiser;
  }
  IAdReceiverRef makeReceiver() {
    ostrix::TSharedRef<CMAdReceiver> receiver(new CMAdReceiver(
        3, 3600, 30, IDatagramSourceRef(source.get()), CFakeNotifications::functions(), 1000));
    receiver->setForceWindow(0);
    return receiver;
  }
  CAdvertisementRef record(const char* id, const char* name = "service") {
    return test::makeRecord(id, {.name = name});
  }
  CAdvertisementRef oversized(const char* id) {
    CAdvertisementRef ad = record(id);
    ad->setServiceData(CSTR(std::string(CMAdvertiser::kMaxDatagramSize, 'x')));
    return ad;
  }
  unsigned long advertisedScope() const { return 3; }

  std::vector<Published> takePublished() {
    std::vector<Published> out;
    for (const std::string& datagram : sender->take()) {
      CAdvertisement ad(CSTR(datagram));
      if (!ad.repeatFlag()) out.push_back(publishedFrom(ad));
    }
    return out;
  }
  void deliver() {
    // What the advertisers posted, then a read that every receiver makes at once.
    CFakeNotifications::instance().deliver();
    CFakeNotifications::instance().inject(
        CMulticastStrings::kKavraForceAdUpdateNotification->getStringRef(),
        CMulticastStrings::kMulticastAdvertiserID->getStringRef(), nullptr);
    CFakeNotifications::instance().deliver();
  }
  void forceRequest() {
    CFakeNotifications::instance().inject(
        CMulticastStrings::kKavraForceAdUpdateNotification->getStringRef(),
        CMulticastStrings::kMulticastReceiverID->getStringRef(), nullptr);
    CFakeNotifications::instance().deliver();
  }
  void failNextSends(std::size_t count) { sender->failNext(count); }

  ostrix::TSharedRef<test::CFakeDatagramSender> sender{new test::CFakeDatagramSender};
  ostrix::TSharedRef<test::CFakeDatagramSource> source{new test::CFakeDatagramSource};
};

struct LocalNotificationTransport {
  static constexpr const char* kName = "local notifications";
  static constexpr bool kForceRequests = true;

  LocalNotificationTransport() { CFakeNotifications::instance().reset(); }
  ~LocalNotificationTransport() { CFakeNotifications::instance().reset(); }

  IAdvertiserRef makeAdvertiser() {
    ostrix::TSharedRef<CDNCAdvertiser> advertiser(new CDNCAdvertiser(CFakeNotifications::functions()));
    advertiser->setForceWindow(0);
    return advertiser;
  }
  IAdReceiverRef makeReceiver() {
    return IAdReceiverRef(new CDNCAdReceiver(CFakeNotifications::functions()));
  }
  CAdvertisementRef record(const char* id, const char* name = "service") {
    return test::makeRecord(id, {.name = name, .scope = 1, .url = "tcp://127.0.0.1:7000"});
  }
  CAdvertisementRef oversized(const char* id) {
    CAdvertisementRef ad = record(id);
    ad->setServiceData(CSTR(std::string(CDNCAdvertiser::kMaxRecordBytes, 'x')));
    return ad;
  }
  unsigned long advertisedScope() const { return kAdScopeLocal; }

  std::vector<Published> takePublished() {
    std::vector<Published> out;
    for (const auto& post : CFakeNotifications::instance().takePosted()) {
      if (post.name != CDNCStrings::kKavraAdUpdateNotification->getStringRef()) continue;
      const ostrix::CStringRef text =
          post.userInfo ? post.userInfo->getText("advertisement") : ostrix::CStringRef();
      EXPECT_TRUE(text) << "a record notification without its record";
      if (text) out.push_back(publishedFrom(CAdvertisement(text)));
    }
    return out;
  }
  void deliver() { CFakeNotifications::instance().deliver(); }
  void forceRequest() {
    CFakeNotifications::instance().inject(
        CDNCStrings::kKavraForceAdUpdateNotification->getStringRef(),
        CDNCStrings::kDNCReceiverID->getStringRef(), nullptr);
    CFakeNotifications::instance().deliver();
  }
  void failNextSends(std::size_t count) { CFakeNotifications::instance().failPosts(count); }
};


// DNS-SD on the in-process network: a registration or a text update is a full record, the
// removal record as the last text of a registration its withdrawal. The records carry IDs that
// are not UUID-shaped, so they travel in the text record.
struct DNSSDTransport {
  static constexpr const char* kName = "DNS-SD";
  static constexpr bool kForceRequests = false;
  // A withdrawal ends its registration whatever the medium does.
  static constexpr bool kFailingWithdrawals = false;
  // The medium keeps what is registered: a stopped advertiser has nothing there to withdraw.
  static constexpr bool kKeepsRecords = true;

  DNSSDTransport() { DNSServiceDiscoverySetBackend(backend); }
  ~DNSSDTransport() {
    receivers.clear();
    DNSServiceDiscoverySetBackend(nullptr);
  }

  IAdvertiserRef makeAdvertiser() { return IAdvertiserRef(new CRAdvertiser2(3)); }
  IAdReceiverRef makeReceiver() {
    IAdReceiverRef receiver(new CRAdReceiver2(3, 100));
    receivers.push_back(receiver);
    return receiver;
  }
  CAdvertisementRef record(const char* id, const char* name = "service") {
    // The fake network's address is this host's: a record of scope 3 is kept there.
    return test::makeRecord(id, {.name = name, .url = "tcp://127.0.0.1:1"});
  }
  CAdvertisementRef oversized(const char* id) {
    CAdvertisementRef ad = record(id);
    ad->setServiceData(CSTR(std::string(kDNSServiceMaxTextRecordLength, 'x')));
    return ad;
  }
  unsigned long advertisedScope() const { return 3; }

  std::vector<Published> takePublished() {
    std::vector<Published> out;
    for (const auto& event : backend->takeEvents()) out.push_back(publishedFrom(CAdvertisement(CSTR(event.text))));
    return out;
  }
  // Waits (bounded) until every receiving receiver holds exactly what the network holds.
  void deliver() {
    std::set<std::string> onNetwork;
    for (const auto& instance : backend->network->instances()) {
      CAdvertisement ad{CSTR(test::CRecordingDNSBackend::joined(instance.text))};
      if (!ad.removalFlag()) onNetwork.insert(test::text(ad.serviceID()));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const IAdReceiverRef& receiver : receivers) {
      while (receiver->receiving() && std::chrono::steady_clock::now() < until) {
        AdvertisementMap stored;
        receiver->getAdvertisements(stored);
        const auto ids = test::ids(stored);
        if (std::set<std::string>(ids.begin(), ids.end()) == onNetwork) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  void forceRequest() {}
  void failNextSends(std::size_t count) { backend->failNextUpdates(count); }

  std::shared_ptr<test::CRecordingDNSBackend> backend =
      std::make_shared<test::CRecordingDNSBackend>();
  std::vector<IAdReceiverRef> receivers;
};

// The net-service pair on the same network: it publishes, replaces and withdraws as the DNS-SD
// pair does.
struct NetServiceTransport : DNSSDTransport {
  static constexpr const char* kName = "net services";

  IAdvertiserRef makeAdvertiser() { return IAdvertiserRef(new CRAdvertiser(3)); }
  IAdReceiverRef makeReceiver() {
    IAdReceiverRef receiver(new CRAdReceiver(3));
    receivers.push_back(receiver);
    return receiver;
  }
};

// --- The suite ------------------------------------------------------------------------------

template <class Transport>
class TransportContract : public ::testing::Test {
 protected:
  // Takes what was published before the step under test.
  void forget() { (void)transport.takePublished(); }
  std::vector<std::string> published() { return idsOf(transport.takePublished()); }

  Transport transport;
};

struct TransportNames {
  template <class T>
  static std::string GetName(int) {
    std::string name = T::kName;
    for (char& c : name)
      if (c == ' ') c = '_';
    return name;
  }
};

using Transports =
    ::testing::Types<MulticastTransport, LocalNotificationTransport, DNSSDTransport,
                     NetServiceTransport>;

template <class T>
constexpr bool keepsRecords() {
  if constexpr (requires { T::kKeepsRecords; }) {
    return T::kKeepsRecords;
  } else {
    return false;
  }
}

template <class T>
constexpr bool failingWithdrawals() {
  if constexpr (requires { T::kFailingWithdrawals; }) {
    return T::kFailingWithdrawals;
  } else {
    return true;
  }
}
TYPED_TEST_SUITE(TransportContract, Transports, TransportNames);

using Ids = std::vector<std::string>;

TYPED_TEST(TransportContract, StartPublishesEveryRecordAndAddsWhileAdvertisingGoOutAtOnce) {
  auto& t = this->transport;
  IAdvertiserRef advertiser = t.makeAdvertiser();
  advertiser->addAdvertisement(t.record("B"));
  advertiser->addAdvertisement(t.record("A"));
  EXPECT_FALSE(advertiser->advertising());
  EXPECT_EQ(this->published(), Ids{}) << "nothing is published while stopped";

  advertiser->startAdvertising();
  EXPECT_TRUE(advertiser->advertising());
  EXPECT_EQ(this->published(), (Ids{"A", "B"})) << "out when start returns, in ID order";
  advertiser->startAdvertising();  // again: nothing more
  EXPECT_EQ(this->published(), Ids{});

  advertiser->addAdvertisement(t.record("C"));
  EXPECT_EQ(this->published(), Ids{"C"});
  advertiser->replaceAdvertisement(t.record("C", "renamed"));
  const auto replaced = t.takePublished();
  ASSERT_EQ(idsOf(replaced), Ids{"C"});
  EXPECT_EQ(replaced[0].name, "renamed");
  advertiser->replaceAdvertisement(t.record("D"));  // not stored before: stored now
  EXPECT_EQ(this->published(), Ids{"D"});
}

TYPED_TEST(TransportContract, KeepsAPrivateCopyWithItsOwnScope) {
  auto& t = this->transport;
  IAdvertiserRef advertiser = t.makeAdvertiser();
  CAdvertisementRef mine = t.record("A", "before");
  mine->setScope(t.advertisedScope() == 3 ? 1 : 3);
  advertiser->addAdvertisement(mine);
  mine->setServiceName(CSTR("after"));  // the caller's record stays the caller's
  advertiser->startAdvertising();
  const auto published = t.takePublished();
  ASSERT_EQ(idsOf(published), Ids{"A"});
  EXPECT_EQ(published[0].name, "before");
  EXPECT_EQ(published[0].scope, t.advertisedScope());
}

TYPED_TEST(TransportContract, RefusesDuplicatesAndRecordsItCannotCarryAndKeepsWhatItHad) {
  auto& t = this->transport;
  IAdvertiserRef advertiser = t.makeAdvertiser();
  advertiser->addAdvertisement(t.record("A", "first"));
  try {
    advertiser->addAdvertisement(t.record("A", "second"));
    FAIL() << "a stored ID was added again";
  } catch (const ostrix::CParamException& e) {
    EXPECT_EQ(e.message(), "failed to add advertisement");
  }
  EXPECT_THROW(advertiser->addAdvertisement(IAdvertisementRef()), ostrix::CNullPointerException);
  CAdvertisementRef noID = t.record("X");
  noID->setServiceID(ostrix::CStringRef());
  EXPECT_THROW(advertiser->addAdvertisement(noID), ostrix::CNullPointerException);
  EXPECT_THROW(advertiser->replaceAdvertisement(noID), ostrix::CNullPointerException);
  EXPECT_THROW(advertiser->addAdvertisement(t.oversized("B")), ostrix::CParamException);
  EXPECT_THROW(advertiser->replaceAdvertisement(t.oversized("A")), ostrix::CParamException);

  advertiser->startAdvertising();
  const auto published = t.takePublished();
  ASSERT_EQ(idsOf(published), Ids{"A"});
  EXPECT_EQ(published[0].name, "first");
}

TYPED_TEST(TransportContract, RemovalWithdrawsAKnownIDAdvertisingOrNot) {
  auto& t = this->transport;
  IAdvertiserRef advertiser = t.makeAdvertiser();
  advertiser->addAdvertisement(t.record("A"));
  advertiser->addAdvertisement(t.record("B"));
  advertiser->removeAdvertisement(t.record("unknown"));
  advertiser->removeAdvertisement(IAdvertisementRef());
  EXPECT_EQ(this->published(), Ids{});
  advertiser->removeAdvertisement(t.record("A"));
  // A medium that keeps what is published (DNS-SD registrations) holds nothing of a stopped
  // advertiser: nothing to withdraw then.
  EXPECT_EQ(this->published(), keepsRecords<TypeParam>() ? Ids{} : Ids{"-A"});

  advertiser->startAdvertising();
  EXPECT_EQ(this->published(), Ids{"B"});
  advertiser->removeAdvertisement(t.record("B"));
  EXPECT_EQ(this->published(), Ids{"-B"});
  advertiser->stopAdvertising();
  EXPECT_EQ(this->published(), Ids{}) << "nothing is left to withdraw";
}

// A failing withdrawal forgets its record all the same and never keeps the others from being
// withdrawn; the first failure reaches the caller once every one was tried.
TYPED_TEST(TransportContract, RemoveAllTriesEveryWithdrawalAndForgetsEveryRecord) {
  if (!failingWithdrawals<TypeParam>()) GTEST_SKIP() << "the transport's withdrawals cannot fail";
  auto& t = this->transport;
  IAdvertiserRef advertiser = t.makeAdvertiser();
  for (const char* id : {"A", "B", "C"}) advertiser->addAdvertisement(t.record(id));
  t.failNextSends(1);
  EXPECT_THROW(advertiser->removeAllAdvertisements(), ostrix::CException);
  EXPECT_EQ(this->published(), (Ids{"-B", "-C"}));
  advertiser->startAdvertising();
  EXPECT_EQ(this->published(), Ids{}) << "every record was forgotten";
}

TYPED_TEST(TransportContract, StopWithdrawsEveryRecordAndKeepsThemForTheNextStart) {
  auto& t = this->transport;
  IAdvertiserRef advertiser = t.makeAdvertiser();
  advertiser->stopAdvertising();  // never started: nothing is withdrawn
  EXPECT_EQ(this->published(), Ids{});
  advertiser->addAdvertisement(t.record("A"));
  advertiser->addAdvertisement(t.record("B"));
  advertiser->startAdvertising();
  this->forget();
  advertiser->stopAdvertising();
  EXPECT_FALSE(advertiser->advertising());
  EXPECT_EQ(this->published(), (Ids{"-A", "-B"}));
  advertiser->stopAdvertising();
  EXPECT_EQ(this->published(), Ids{});
  advertiser->addAdvertisement(t.record("C"));  // stopped: kept, not published
  EXPECT_EQ(this->published(), Ids{});
  advertiser->startAdvertising();
  EXPECT_EQ(this->published(), (Ids{"A", "B", "C"}));
}

// A force request is answered while advertising only: one that races with a stop (its
// registration outlived the stop) must not publish again what the stop withdrew.
TYPED_TEST(TransportContract, AForceRequestIsAnsweredWhileAdvertisingOnly) {
  if (!TypeParam::kForceRequests) GTEST_SKIP() << "the transport has no force requests";
  auto& t = this->transport;
  IAdvertiserRef advertiser = t.makeAdvertiser();
  advertiser->addAdvertisement(t.record("A"));
  advertiser->addAdvertisement(t.record("B"));
  t.forceRequest();
  EXPECT_EQ(this->published(), Ids{}) << "stopped: not registered";

  advertiser->startAdvertising();
  this->forget();
  t.forceRequest();
  EXPECT_EQ(this->published(), (Ids{"A", "B"}));

  advertiser->stopAdvertising();
  this->forget();
  t.forceRequest();
  static_cast<CAdvertiser&>(*advertiser).forceUpdate();  // the racing registration's answer
  EXPECT_EQ(this->published(), Ids{});
}

TYPED_TEST(TransportContract, RecordsAndRemovalsReachTheListenersOfAReceivingReceiver) {
  auto& t = this->transport;
  IAdReceiverRef receiver = t.makeReceiver();
  test::CSetRecorder listener;
  receiver->addListener(listener, false);
  receiver->startReceiving();
  IAdvertiserRef advertiser = t.makeAdvertiser();
  advertiser->addAdvertisement(t.record("A"));
  advertiser->addAdvertisement(t.record("B"));
  advertiser->startAdvertising();
  t.deliver();
  ASSERT_FALSE(listener.sets().empty());
  EXPECT_EQ(listener.sets().back(), (Ids{"A", "B"}));

  advertiser->removeAdvertisement(t.record("A"));
  t.deliver();
  EXPECT_EQ(listener.sets().back(), Ids{"B"});

  receiver->stopReceiving(true);
  listener.take();
  advertiser->addAdvertisement(t.record("C"));
  t.deliver();
  EXPECT_TRUE(listener.sets().empty()) << "a stopped receiver tells nothing";
  AdvertisementMap stored;
  receiver->getAdvertisements(stored);
  EXPECT_TRUE(stored.empty());
  receiver->removeListener(listener);
}

// A receiver started after the advertiser hears every record at once, not a whole interval
// later.
TYPED_TEST(TransportContract, AReceiverStartedLateHearsEveryRecordAtOnce) {
  auto& t = this->transport;
  IAdvertiserRef advertiser = t.makeAdvertiser();
  advertiser->addAdvertisement(t.record("A"));
  advertiser->startAdvertising();
  t.deliver();
  this->forget();

  IAdReceiverRef receiver = t.makeReceiver();
  receiver->startReceiving();
  t.deliver();
  AdvertisementMap stored;
  receiver->getAdvertisements(stored);
  EXPECT_EQ(test::ids(stored), Ids{"A"});
}

}  // namespace
}  // namespace kavra
