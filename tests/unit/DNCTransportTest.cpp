// The local-notification transport without a bus: advertiser and receiver on in-process
// notification functions that the test delivers by hand (support/CFakeNotifications.h),
// records aged on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Advertising/CAdvertisement.h"
#include "Advertising/Notification/CDNCAdReceiver.h"
#include "Advertising/Notification/CDNCAdvertiser.h"
#include "Advertising/Notification/CDNCStrings.h"
#include "Ostrix/CException.h"
#include "ServiceManager/IServiceManager.h"
#include "support/CFakeNotifications.h"
#include "support/CHangGuard.h"
#include "support/CManualClock.h"
#include "support/CSetRecorder.h"
#include "support/TestRecords.h"

using namespace kavra;
using namespace std::chrono_literals;
using ostrix::CSTR;
using ostrix::CStringRef;

namespace {

using test::CFakeNotifications;

const std::string kUpdate = "TessarkAdUpdateNotification";
const std::string kForce = "TessarkForceAdUpdateNotification";
// The senders as peers see them (the literal texts: a namespace-scope copy of the library's own
// constants would depend on which static initialiser runs first).
const std::string kAdvertiserID = "com.tessark.kavra.dnc.advertiser";
const std::string kReceiverID = "com.tessark.kavra.dnc.receiver";

CAdvertisementRef record(const char* id, unsigned long status = 0) {
  CAdvertisementRef ad = test::makeServiceRecord(id, "tcp://127.0.0.1:7000", status);
  ad->setScope(kAdScopeLocal);
  return ad;
}

// The record a record notification carries; fails the test when it carries none.
CAdvertisementRef carried(const CFakeNotifications::Post& post) {
  EXPECT_EQ(post.name, kUpdate);
  EXPECT_EQ(post.sender, kAdvertiserID);
  if (!post.userInfo) {
    ADD_FAILURE() << "no user information";
    return nullptr;
  }
  EXPECT_EQ(post.userInfo->size(), 1u);
  CStringRef text = post.userInfo->getText("advertisement");
  if (!text) {
    ADD_FAILURE() << "no text under \"advertisement\"";
    return nullptr;
  }
  EXPECT_EQ(text->getStringRef().rfind("<?xml", 0), 0u) << text->getStringRef();
  return CAdvertisementRef(new CAdvertisement(text));
}

std::vector<std::string> idsOf(const std::vector<CFakeNotifications::Post>& posts, bool removals) {
  std::vector<std::string> ids;
  for (const auto& post : posts) {
    auto ad = carried(post);
    if (ad && ad->removalFlag() == removals) ids.push_back(ad->serviceID()->getStringRef());
  }
  return ids;
}

using Ids = std::vector<std::string>;

class DNCTransportTest : public ::testing::Test {
 protected:
  DNCTransportTest() { bus.reset(); }
  ~DNCTransportTest() override { bus.reset(); }
  CFakeNotifications& bus = CFakeNotifications::instance();
};

// --- Advertiser -----------------------------------------------------------------------------

TEST_F(DNCTransportTest, FactoriesGiveTheLocalOnlyTransport) {
  IAdvertiserRef advertiser = IAdvertiser::New(IAdvertisement::kDNCAdKind, 3, 2.0, 0xE22D2D2D, 1334);
  ASSERT_TRUE(advertiser.dynamicCast<CDNCAdvertiser>());
  EXPECT_EQ(advertiser->scope(), kAdScopeLocal);
  EXPECT_EQ(advertiser->broadcastInterval(), kDNCDefaultBroadcastInterval);
  for (unsigned long scope : {0ul, 2ul, 3ul}) {
    try {
      advertiser->setScope(scope);
      ADD_FAILURE() << "scope " << scope << " accepted";
    } catch (const ostrix::CParamException& e) {
      EXPECT_STREQ(e.what(), "DNC advertiser capable of local advertising only!");
    }
    EXPECT_EQ(advertiser->scope(), kAdScopeLocal);
  }
  EXPECT_NO_THROW(advertiser->setScope(1));
  EXPECT_TRUE(CAdvertiser::NewDNCAdvertiser().dynamicCast<CDNCAdvertiser>());

  IAdReceiverRef receiver = IAdReceiver::New(IAdvertisement::kDNCAdKind, 3, 5.0, 30.0, 0, 0);
  ASSERT_TRUE(receiver.dynamicCast<CDNCAdReceiver>());
  EXPECT_EQ(receiver->scope(), kAdScopeLocal);
  EXPECT_EQ(receiver->agingThreshold(), kDNCDefaultAgingThreshold);
  EXPECT_TRUE(CAdReceiver::NewDNCAdReceiver().dynamicCast<CDNCAdReceiver>());
}

TEST_F(DNCTransportTest, PostsAtOnceWhileAdvertisingAndNothingWhileStopped) {
  CDNCAdvertiser advertiser(CFakeNotifications::functions());
  auto a = record("A");
  a->setScope(3);
  advertiser.addAdvertisement(a);
  EXPECT_TRUE(bus.takePosted().empty());

  advertiser.startAdvertising();  // the worker's first pass posts A
  ASSERT_TRUE(bus.waitForPosted(1));
  auto posted = bus.takePosted();
  ASSERT_EQ(posted.size(), 1u);
  auto copy = carried(posted[0]);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(*copy == *a);
  EXPECT_EQ(copy->scope(), kAdScopeLocal);  // the advertiser's own scope, not the record's

  // The worker now sleeps out its interval: whatever is posted below is posted at once.
  advertiser.addAdvertisement(record("B"));
  EXPECT_EQ(idsOf(bus.takePosted(), false), Ids{"B"});
  try {
    advertiser.addAdvertisement(record("B", 4));
    ADD_FAILURE() << "duplicate accepted";
  } catch (const ostrix::CParamException& e) {
    EXPECT_STREQ(e.what(), "failed to add advertisement");
  }
  EXPECT_TRUE(bus.takePosted().empty());
  advertiser.replaceAdvertisement(record("B", 4));
  posted = bus.takePosted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(carried(posted[0])->serviceStatus(), 4u);

  // A private copy: the caller's later changes are not advertised.
  a->setServiceStatus(9);
  bus.inject(kForce, kReceiverID, nullptr);
  bus.deliver();
  posted = bus.takePosted();
  ASSERT_EQ(idsOf(posted, false), (Ids{"A", "B"}));
  EXPECT_EQ(carried(posted[0])->serviceStatus(), 0u);
}

TEST_F(DNCTransportTest, RemovalsArePostedAndStoppingWithdrawsButKeeps) {
  CDNCAdvertiser advertiser(CFakeNotifications::functions());
  advertiser.addAdvertisement(record("A"));
  advertiser.addAdvertisement(record("B"));
  advertiser.addAdvertisement(record("C"));
  advertiser.startAdvertising();
  ASSERT_TRUE(bus.waitForPosted(3));
  bus.takePosted();

  advertiser.removeAdvertisement(record("B"));
  auto posted = bus.takePosted();
  ASSERT_EQ(posted.size(), 1u);
  auto removal = carried(posted[0]);
  ASSERT_TRUE(removal);
  EXPECT_TRUE(removal->removalFlag());
  EXPECT_EQ(removal->serviceID()->getStringRef(), "B");
  EXPECT_FALSE(removal->serviceName());  // a removal record carries nothing else
  advertiser.removeAdvertisement(record("B"));  // unknown now
  advertiser.removeAdvertisement(record("X"));
  EXPECT_TRUE(bus.takePosted().empty());

  advertiser.stopAdvertising();
  EXPECT_EQ(idsOf(bus.takePosted(), true), (Ids{"A", "C"}));
  EXPECT_FALSE(bus.isRegistered(&advertiser));
  advertiser.stopAdvertising();  // already stopped: nothing
  bus.inject(kForce, kReceiverID, nullptr);
  bus.deliver();
  EXPECT_TRUE(bus.takePosted().empty());

  advertiser.startAdvertising();  // the records were kept, and are posted again at once
  ASSERT_TRUE(bus.waitForPosted(2));
  EXPECT_EQ(idsOf(bus.takePosted(), false), (Ids{"A", "C"}));

  advertiser.removeAllAdvertisements();
  EXPECT_EQ(idsOf(bus.takePosted(), true), (Ids{"A", "C"}));
  advertiser.stopAdvertising();
  EXPECT_TRUE(bus.takePosted().empty());  // nothing left to withdraw
}

TEST_F(DNCTransportTest, AnswersForceNotificationsOfReceiversOnly) {
  CDNCAdvertiser advertiser(CFakeNotifications::functions());
  advertiser.addAdvertisement(record("A"));
  advertiser.addAdvertisement(record("B"));
  advertiser.startAdvertising();
  ASSERT_TRUE(bus.waitForPosted(2));
  bus.takePosted();

  struct Case {
    std::string name, sender;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {kForce, kReceiverID, {"A", "B"}},
      {kForce, "com.tessark.kavra.multicast.receiver", {}},
      {kForce, "com.example.intruder", {}},
      {kForce, "", {}},
      {kUpdate, kReceiverID, {}},
  };
  for (const auto& c : cases) {
    bus.inject(c.name, c.sender, nullptr);
    bus.deliver();
    EXPECT_EQ(idsOf(bus.takePosted(), false), c.expected) << c.name << " from " << c.sender;
  }
}

TEST_F(DNCTransportTest, RefusesRecordsItCannotCarry) {
  CDNCAdvertiser advertiser(CFakeNotifications::functions());
  advertiser.startAdvertising();
  auto big = record("A");
  big->setServiceData(CSTR(std::string(CDNCAdvertiser::kMaxRecordBytes, 'x')));
  try {
    advertiser.addAdvertisement(big);
    ADD_FAILURE() << "oversized record accepted";
  } catch (const ostrix::CParamException& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("too large"), std::string::npos) << message;
    EXPECT_NE(message.find("limit 65536"), std::string::npos) << message;
  }
  EXPECT_THROW(advertiser.replaceAdvertisement(big), ostrix::CParamException);
  EXPECT_THROW(advertiser.addAdvertisement(IAdvertisementRef()), ostrix::CNullPointerException);
  CAdvertisementRef anonymous(new CAdvertisement());
  EXPECT_THROW(advertiser.addAdvertisement(anonymous), ostrix::CNullPointerException);
  EXPECT_TRUE(bus.takePosted().empty());

  // Nothing was stored: the ID is free, and a record just inside the bound is taken.
  auto fits = record("A");
  fits->setServiceData(CSTR("x"));
  const std::size_t room =
      CDNCAdvertiser::kMaxRecordBytes - fits->toXMLString(true)->getUTF8Length() + 1;
  fits->setServiceData(CSTR(std::string(room, 'x')));
  ASSERT_EQ(fits->toXMLString(true)->getUTF8Length(), CDNCAdvertiser::kMaxRecordBytes);
  advertiser.addAdvertisement(fits);
  EXPECT_EQ(idsOf(bus.takePosted(), false), Ids{"A"});
}

// Text that the notification center cannot carry is refused when the record is given, not at
// every later broadcast: nothing is stored, and the records beside it are posted as before.
TEST_F(DNCTransportTest, RefusesTextTheNotificationCenterCannotCarry) {
  CDNCAdvertiser advertiser(CFakeNotifications::functions());
  advertiser.addAdvertisement(record("A"));
  advertiser.startAdvertising();
  bus.takePosted();
  for (const std::string& bad : {std::string("bad-\xff\xfe"), std::string("cut-\xe2\x82")}) {
    auto ad = record("B");
    ad->setServiceDescription(CSTR(bad));
    EXPECT_THROW(advertiser.addAdvertisement(ad), ostrix::CParamException) << bad;
    EXPECT_THROW(advertiser.replaceAdvertisement(ad), ostrix::CParamException) << bad;
  }
  EXPECT_TRUE(bus.takePosted().empty());
  bus.inject(kForce, kReceiverID, nullptr);
  bus.deliver();
  EXPECT_EQ(idsOf(bus.takePosted(), false), Ids{"A"});
  advertiser.addAdvertisement(record("B"));  // the ID was never taken
  EXPECT_EQ(idsOf(bus.takePosted(), false), Ids{"B"});
}

TEST_F(DNCTransportTest, BroadcastsEveryIntervalAndWithdrawsWhenDestroyed) {
  auto advertiser = std::make_unique<CDNCAdvertiser>(CFakeNotifications::functions());
  // An interval of 0 would post back to back without end.
  for (double refused : {0.0, -1.0, std::nan("")}) {
    EXPECT_THROW(advertiser->setBroadcastInterval(refused), ostrix::CParamException) << refused;
  }
  EXPECT_EQ(advertiser->broadcastInterval(), kDNCDefaultBroadcastInterval);
  advertiser->setBroadcastInterval(0.01);
  EXPECT_EQ(advertiser->broadcastInterval(), 0.01);
  advertiser->addAdvertisement(record("A"));
  advertiser->startAdvertising();
  ASSERT_TRUE(bus.waitForPosted(3));  // the first pass and two more
  advertiser->setBroadcastInterval(kDNCDefaultBroadcastInterval);
  advertiser.reset();  // ends the worker without waiting out 45 seconds
  const auto posted = bus.takePosted();
  ASSERT_FALSE(posted.empty());
  auto last = carried(posted.back());
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->removalFlag());
  EXPECT_FALSE(bus.isRegistered(advertiser.get()));
}

// Started advertisers and receivers whose workers sleep an hour are destroyed at once: a
// destructor that waited out the interval would not return within the bound.
TEST_F(DNCTransportTest, DestructionNeverWaitsOutAnInterval) {
  auto advertiser = std::make_shared<std::unique_ptr<CDNCAdvertiser>>(
      std::make_unique<CDNCAdvertiser>(CFakeNotifications::functions()));
  (*advertiser)->setBroadcastInterval(3600);
  (*advertiser)->addAdvertisement(record("A"));
  (*advertiser)->startAdvertising();
  auto receiver = std::make_shared<std::unique_ptr<CDNCAdReceiver>>(
      std::make_unique<CDNCAdReceiver>(CFakeNotifications::functions()));
  (*receiver)->setAgingThreshold(3600);
  (*receiver)->startReceiving();
  bus.deliver();  // the force notification and the advertiser's answer
  const void* advertiserID = advertiser->get();
  const void* receiverID = receiver->get();
  ASSERT_TRUE(bus.isRegistered(advertiserID));
  ASSERT_TRUE(bus.isRegistered(receiverID));
  const bool finished = test::finishWithin(std::chrono::seconds(60),
                                           {[advertiser] { advertiser->reset(); },
                                            [receiver] { receiver->reset(); }});
  ASSERT_TRUE(finished) << "a destructor waited for its worker's interval";
  EXPECT_FALSE(bus.isRegistered(advertiserID));
  EXPECT_FALSE(bus.isRegistered(receiverID));
  const auto posted = bus.takePosted();
  ASSERT_FALSE(posted.empty());
  EXPECT_TRUE(carried(posted.back())->removalFlag());  // the advertiser withdrew its record
}

// --- Receiver -------------------------------------------------------------------------------

using test::CSetRecorder;

CFDictionary infoWith(const std::string& text) {
  CFDictionary info;
  info.add("advertisement", CFDictionary::Value::text(text));
  return info;
}

class DNCReceiverTest : public DNCTransportTest {
 protected:
  DNCReceiverTest() : receiver(new CDNCAdReceiver(CFakeNotifications::functions())) {
    receiver->setClock(clock);
    receiver->addListener(listener, false);
    receiver->startReceiving();
  }
  ~DNCReceiverTest() override {
    receiver->removeListener(listener);
    receiver = nullptr;
  }
  // Delivers a record notification as an advertiser of this machine would post it.
  void post(const CAdvertisementRef& ad, bool withHeader = true) {
    auto info = infoWith(ad->toXMLString(withHeader)->getStringRef());
    bus.inject(kUpdate, kAdvertiserID, &info);
    bus.deliver();
  }

  test::CManualClock clock;
  ostrix::TSharedRef<CDNCAdReceiver> receiver;
  CSetRecorder listener;
};

TEST_F(DNCReceiverTest, StartingAsksTheAdvertisersForEverything) {
  EXPECT_TRUE(receiver->receiving());
  auto posted = bus.takePosted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].name, kForce);
  EXPECT_EQ(posted[0].sender, kReceiverID);
  EXPECT_FALSE(posted[0].userInfo);
  EXPECT_TRUE(bus.isRegistered(receiver.get()));
}

TEST_F(DNCReceiverTest, RecordsAndRemovalsReachTheListenersAtOnce) {
  post(record("A"));
  post(record("B"), false);  // text without the XML declaration is taken too
  CAdvertisementRef removal(new CAdvertisement(CSTR(kRemovedAdvertisementXMLSchema)));
  removal->setServiceID(CSTR("A"));
  post(removal);
  post(removal);  // removal of an unknown service: the same set again
  EXPECT_EQ(listener.take(), (std::vector<Ids>{{"A"}, {"A", "B"}, {"B"}, {"B"}}));
}

// A burst of notifications is one update: one aging, one copy of the set, one listener call,
// however many records it brings (each notification once cost all three).
TEST_F(DNCReceiverTest, ABurstOfNotificationsIsOneUpdateOfTheListeners) {
  listener.take();
  for (int i = 0; i < 1000; ++i) {
    auto info = infoWith(record(("burst-" + std::to_string(1000 + i)).c_str())
                             ->toXMLString(true)
                             ->getStringRef());
    bus.inject(kUpdate, kAdvertiserID, &info);
  }
  bus.deliver();
  const auto sets = listener.take();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].size(), 1000u);
}

// After the bus connection is made again (a daemon restart), the receiver asks for every record
// and the advertisers post theirs again: what was posted meanwhile was lost.
TEST_F(DNCReceiverTest, AReconnectionAsksForEverythingAndPostsEverythingAgain) {
  CDNCAdvertiser advertiser(CFakeNotifications::functions());
  advertiser.addAdvertisement(record("A"));
  advertiser.startAdvertising();
  bus.deliver();
  ASSERT_EQ(listener.sets().back(), Ids{"A"});
  bus.takePosted();
  bus.reconnect();
  const auto posted = bus.takePosted();
  std::vector<std::string> what;
  for (const auto& p : posted) what.push_back(p.name == kForce ? "force" : "record");
  EXPECT_NE(std::find(what.begin(), what.end(), "force"), what.end());
  EXPECT_EQ(idsOf({std::find_if(posted.begin(), posted.end(),
                                [](const auto& p) { return p.name == kUpdate; }),
                   posted.end()},
                  false)
                .front(),
            "A");
}

TEST_F(DNCReceiverTest, IgnoresNotificationsThatCarryNoRecord) {
  post(record("A"));
  listener.take();
  clock.advance(kDNCDefaultAgingThreshold + 1);  // A is stale: any aging would drop it

  CFDictionary empty;
  CFDictionary otherKey;
  otherKey.add("ad", CFDictionary::Value::text(record("X")->toXMLString(true)->getStringRef()));
  CFDictionary number;
  number.add("advertisement", CFDictionary::Value::integer(7));
  CFDictionary bytes;
  bytes.add("advertisement", CFDictionary::Value::other("ay"));
  // A record larger than any advertiser sends (a 3 MB record was once stored).
  auto huge = record("X");
  huge->setServiceData(CSTR(std::string(CDNCAdvertiser::kMaxRecordBytes, 'x')));
  const CFDictionary tooLarge = infoWith(huge->toXMLString(true)->getStringRef());
  const CFDictionary texts[] = {
      infoWith(""),
      infoWith("not xml at all"),
      infoWith("<ad id=\"X\" scope=\"1\""),  // cut short
      infoWith("<foo/>"),
      infoWith("<foo><ad id=\"X\" scope=\"1\"/></foo>"),
      infoWith("<?xml version=\"1.0\"?><service id=\"X\"/>"),
  };
  std::vector<const CFDictionary*> cases = {nullptr, &empty, &otherKey, &number, &bytes,
                                            &tooLarge};
  for (const auto& t : texts) cases.push_back(&t);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    bus.inject(kUpdate, kAdvertiserID, cases[i]);
    bus.deliver();
    EXPECT_TRUE(listener.take().empty()) << "case " << i;
  }
  AdvertisementMap stored;
  receiver->getAdvertisements(stored);
  EXPECT_EQ(stored.size(), 1u);  // not aged

  // Only the advertisers' sender reaches the receiver.
  auto info = infoWith(record("X")->toXMLString(true)->getStringRef());
  for (const std::string sender : {"com.example.intruder", "com.tessark.kavra.multicast.advertiser",
                                   kReceiverID.c_str(), ""}) {
    bus.inject(kUpdate, sender, &info);
    bus.inject(kForce, sender, &info);
    bus.deliver();
    EXPECT_TRUE(listener.take().empty()) << sender;
  }
  // A callback reached by some other way still checks the sender.
  CDNCAdReceiver::receivedUpdate(nullptr, receiver.get(), CSTR(kUpdate),
                                 CSTR("com.example.intruder"), &info);
  CDNCAdReceiver::receivedUpdate(nullptr, receiver.get(), CSTR(kUpdate), nullptr, &info);
  EXPECT_TRUE(listener.take().empty());

  post(record("X"));  // a real record: aging drops the stale A at last
  EXPECT_EQ(listener.take(), (std::vector<Ids>{{"X"}}));
}

TEST_F(DNCReceiverTest, RecordsThatFailTheFilterOrStoringStillAgeAndNotify) {
  auto network = record("N");
  network->setScope(kAdScopeNetwork);
  auto unscoped = record("U");
  unscoped->setScope(0);
  auto future = record("F");
  future->setVersion(3, 0);
  auto anonymous = record("Z");
  anonymous->setServiceID(nullptr);
  auto repeat = CAdvertisementRef(new CAdvertisement(CSTR(kRepeatedAdvertisementXMLSchema)));
  repeat->setServiceID(CSTR("R"));
  for (const auto& ad : {network, unscoped, future, anonymous, repeat}) post(ad);
  EXPECT_EQ(listener.take(), (std::vector<Ids>(5, Ids{})));
}

TEST_F(DNCReceiverTest, AgingDropsWhatWasNotHeardForTheThreshold) {
  post(record("A"));
  clock.advance(30);
  post(record("B"));
  listener.take();
  clock.advance(30);  // A heard 60 s ago: kept
  receiver->agingPass();
  EXPECT_TRUE(listener.take().empty());  // nothing dropped, nobody told
  clock.advance(1);
  receiver->agingPass();
  EXPECT_EQ(listener.take(), (std::vector<Ids>{{"B"}}));
  post(record("B"));  // refreshed
  listener.take();
  clock.advance(31);
  receiver->agingPass();
  EXPECT_TRUE(listener.take().empty());
}

TEST_F(DNCReceiverTest, StoppingDropsTheRecordsSilentlyAndStopsListening) {
  post(record("A"));
  listener.take();
  bus.takePosted();
  receiver->stopReceiving(false);
  EXPECT_FALSE(receiver->receiving());
  EXPECT_FALSE(bus.isRegistered(receiver.get()));
  EXPECT_TRUE(listener.take().empty());
  AdvertisementMap stored;
  receiver->getAdvertisements(stored);
  EXPECT_TRUE(stored.empty());
  post(record("B"));
  EXPECT_TRUE(listener.take().empty());

  receiver->startReceiving();  // registered again, and asks for everything again
  EXPECT_EQ(bus.takePosted().size(), 1u);
  post(record("B"));
  EXPECT_EQ(listener.take(), (std::vector<Ids>{{"B"}}));
}

// A listener stops the receiver from inside a record notification while the aging worker's pass
// holds the flag's lock and is about to tell the listeners what it aged out. The notification
// takes the record in holding the flag's lock, so the two take turns instead of each waiting
// for the other's lock forever.
TEST_F(DNCTransportTest, AListenerStoppingTheReceiverDuringAnAgingPassNeverDeadlocks) {
  class CExposed : public CDNCAdReceiver {
   public:
    CExposed() : CDNCAdReceiver(CFakeNotifications::functions()) {}
    CCondition& flag() { return _receiving; }
  };
  struct CScene : IAdReceiver::Listener {
    CExposed receiver;
    test::CManualClock clock;
    std::atomic<bool> entered{false};
    std::atomic<int> calls{0};
    void adUpdate(const AdvertisementMap&) override {
      if (calls++ > 0) return;
      clock.advance(kDNCDefaultAgingThreshold + 1);  // the pass finds the record stale
      entered = true;
      // Stop only once the pass holds the flag's lock, unless this thread holds it (which keeps
      // the pass out until this call is over).
      test::waitUntilHeldElsewhere(receiver.flag());
      receiver.stopReceiving(false);
    }
  };
  auto scene = std::make_shared<CScene>();
  scene->receiver.setClock(scene->clock);
  scene->receiver.addListener(*scene, false);
  scene->receiver.startReceiving();
  bus.deliver();  // the force notification: no advertiser answers
  const auto info = std::make_shared<CFDictionary>(
      infoWith(record("A")->toXMLString(true)->getStringRef()));
  bus.inject(kUpdate, kAdvertiserID, info.get());
  const bool finished = test::finishWithin(
      std::chrono::seconds(60),
      {[info] { CFakeNotifications::instance().deliver(); },  // the dispatcher
       [scene] {  // the aging worker's pass
         while (!scene->entered) std::this_thread::yield();
         std::lock_guard pass(scene->receiver.flag());
         scene->receiver.agingPass();
       }});
  ASSERT_TRUE(finished) << "a listener stopping the receiver deadlocked with an aging pass";
  EXPECT_FALSE(scene->receiver.receiving());
  EXPECT_EQ(scene->calls.load(), 1);  // the pass found nothing left to age

  // Stopped from inside a notification, the receiver hears nothing more until it starts again.
  auto infoB = infoWith(record("B")->toXMLString(true)->getStringRef());
  bus.inject(kUpdate, kAdvertiserID, &infoB);
  bus.deliver();
  EXPECT_EQ(scene->calls.load(), 1);
  scene->receiver.startReceiving();
  bus.inject(kUpdate, kAdvertiserID, &infoB);
  bus.deliver();
  EXPECT_EQ(scene->calls.load(), 2);
  scene->receiver.removeListener(*scene);
}

// A listener restarts the receiver from inside a record notification while another thread
// stops it and waits for that very notification to end: the restart does not wait for the
// stop, so both return (the stop, coming last, leaves the receiver stopped).
TEST_F(DNCTransportTest, AListenerRestartingTheReceiverDuringAStopNeverDeadlocks) {
  struct CScene : IAdReceiver::Listener {
    CScene() : receiver(new CDNCAdReceiver(CFakeNotifications::functions())) {}
    ostrix::TSharedRef<CDNCAdReceiver> receiver;
    std::atomic<bool> entered{false};
    std::atomic<int> calls{0};
    void adUpdate(const AdvertisementMap&) override {
      if (calls++ > 0) return;
      entered = true;
      CFakeNotifications::instance().waitForUnregistering(receiver.get());
      receiver->startReceiving();
    }
  };
  auto scene = std::make_shared<CScene>();
  scene->receiver->addListener(*scene, false);
  scene->receiver->startReceiving();
  bus.deliver();  // the force notification: no advertiser answers
  const auto info = std::make_shared<CFDictionary>(
      infoWith(record("A")->toXMLString(true)->getStringRef()));
  bus.inject(kUpdate, kAdvertiserID, info.get());
  const bool finished = test::finishWithin(
      std::chrono::seconds(60),
      {[info] { CFakeNotifications::instance().deliver(); },  // the dispatcher
       [scene] {
         while (!scene->entered) std::this_thread::yield();
         scene->receiver->stopReceiving(false);
       }});
  ASSERT_TRUE(finished) << "a listener restarting the receiver deadlocked with a stop";
  EXPECT_FALSE(scene->receiver->receiving());

  // Started again, the receiver hears records as before.
  scene->receiver->startReceiving();
  bus.inject(kUpdate, kAdvertiserID, info.get());
  bus.deliver();
  EXPECT_EQ(scene->calls.load(), 2);
  scene->receiver->removeListener(*scene);
}

// --- Both sides -----------------------------------------------------------------------------

// Writes available/unavailable/changed events as "<event>:<id>".
class CEvents : public IServiceManager::Listener {
 public:
  bool serviceAvailable(const IAdvertisementRef& ad) override {
    return events.push_back("available:" + ad->serviceID()->getStringRef()), false;
  }
  void serviceUnavailable(const IAdvertisementRef& ad) override {
    events.push_back("unavailable:" + ad->serviceID()->getStringRef());
  }
  void serviceChanged(const IAdvertisementRef& ad) override {
    events.push_back("changed:" + ad->serviceID()->getStringRef());
  }
  std::vector<std::string> events;
};

TEST_F(DNCTransportTest, AReceiverStartedLateGetsEverythingAtOnce) {
  CDNCAdvertiser advertiser(CFakeNotifications::functions());
  advertiser.addAdvertisement(record("A"));
  advertiser.addAdvertisement(record("B"));
  advertiser.startAdvertising();
  ASSERT_TRUE(bus.waitForPosted(2));
  bus.deliver();  // nobody listens yet
  bus.takePosted();

  IServiceManagerRef manager =
      IServiceManager::New(IAdReceiverRef(new CDNCAdReceiver(CFakeNotifications::functions())));
  CEvents events;
  manager->addListener(events, false);
  manager->startListening();
  bus.deliver();  // the force notification, the advertiser's answer, the records
  EXPECT_EQ(events.events, (std::vector<std::string>{"available:A", "available:B"}));

  advertiser.replaceAdvertisement(record("B", 2));
  advertiser.removeAdvertisement(record("A"));
  bus.deliver();  // one batch: one update of the listeners, in the manager's order of events
  EXPECT_EQ(events.events, (std::vector<std::string>{"available:A", "available:B",
                                                     "unavailable:A", "changed:B"}));
  manager->removeListener(events);
  manager->stopListening();
}

}  // namespace
