// The multicast receiver on an in-memory datagram source and in-process notifications: reading
// passes and their bound, repeat and removal records, bad datagrams, aging on a manual clock,
// the force notifications with an advertiser of the same process, and the pass-bound setting.
// No socket, no daemon.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Advertising/CAdvertisement.h"
#include "Advertising/Multicast/CMAdReceiver.h"
#include "Advertising/Multicast/CMAdvertiser.h"
#include "Advertising/Multicast/CMulticastStrings.h"
#include "support/CFakeDatagramSender.h"
#include "support/CFakeNotifications.h"
#include "Ostrix/CException.h"
#include "support/CHangGuard.h"
#include "support/CManualClock.h"
#include "support/CSetRecorder.h"
#include "support/TestRecords.h"

namespace kavra {
namespace {

using ostrix::CSTR;
using ostrix::CStringRef;
using test::CFakeDatagramSender;
using test::CFakeDatagramSource;
using test::CFakeNotifications;

CAdvertisementRef makeAd(const char* id, unsigned long scope = 3, const char* name = "service") {
  return test::makeRecord(id, {.name = name, .scope = scope});
}

std::string full(const char* id, unsigned long scope = 3, const char* name = "service") {
  return makeAd(id, scope, name)->toXMLString(false)->getStringRef();
}
std::string flagged(const char* id, const char* flag) {
  return std::string("<ad id=\"") + id + "\" " + flag + "=\"y\"/>";
}
std::string repeat(const char* id) { return flagged(id, "rep"); }
std::string removal(const char* id) { return flagged(id, "del"); }

using test::ids;

class MulticastReceiver : public ::testing::Test {
 protected:
  void SetUp() override { CFakeNotifications::instance().reset(); }
  void TearDown() override { CFakeNotifications::instance().reset(); }

  ostrix::TSharedRef<CMAdReceiver> make(long maxPerPass = 20, unsigned long scope = 3,
                                         double updateFrequency = 3600) {
    ostrix::TSharedRef<CMAdReceiver> receiver(new CMAdReceiver(
        scope, updateFrequency, 30.0, IDatagramSourceRef(source.get()),
        CFakeNotifications::functions(), maxPerPass));
    receiver->setClock(clock);
    receiver->addListener(listener, false);
    return receiver;
  }
  AdvertisementMap stored(CMAdReceiver& receiver) {
    AdvertisementMap map;
    receiver.getAdvertisements(map);
    return map;
  }

  test::CManualClock clock;
  test::CSetRecorder listener;
  ostrix::TSharedRef<CFakeDatagramSource> source{new CFakeDatagramSource};
};

using Sets = std::vector<std::vector<std::string>>;

TEST_F(MulticastReceiver, APassStoresFullRecordsAndTellsTheListenersOnce) {
  auto receiver = make();
  source->push(full("B"));
  source->push(full("A"));
  receiver->receive();
  EXPECT_EQ(listener.sets(), (Sets{{"A", "B"}}));
  receiver->receive();  // nothing new: the listeners hear the set all the same
  EXPECT_EQ(listener.sets(), (Sets{{"A", "B"}, {"A", "B"}}));
}

TEST_F(MulticastReceiver, RepeatRecordsNeedTheFullRecordAndKeepItFresh) {
  auto receiver = make();
  source->push(repeat("A"));  // before any full record: ignored
  receiver->receive();
  EXPECT_EQ(listener.sets(), (Sets{{}}));

  source->push(full("A", 3, "first"));
  receiver->receive();
  for (int i = 0; i < 3; ++i) {  // 75 s of repeats, 25 s apart: never older than 30 s
    clock.advance(25);
    source->push(repeat("A"));
    receiver->receive();
  }
  auto map = stored(*receiver);
  ASSERT_EQ(ids(map), std::vector<std::string>{"A"});
  // The expanded repeat is a copy of the full record.
  EXPECT_EQ(map.begin()->second->serviceName()->getStringRef(), "first");
  EXPECT_FALSE(CAdvertisementRef(map.begin()->second.dynamicCast<CAdvertisement>())->repeatFlag());

  clock.advance(31);  // no repeat for 31 s: aged out at the next pass
  receiver->receive();
  EXPECT_TRUE(stored(*receiver).empty());
  source->push(repeat("A"));  // aged out: a repeat alone does not bring it back
  receiver->receive();
  EXPECT_TRUE(stored(*receiver).empty());
}

TEST_F(MulticastReceiver, RemovalRecordsRemoveAtOnceInTheSamePass) {
  auto receiver = make();
  source->push(full("A"));
  source->push(full("B"));
  receiver->receive();
  source->push(removal("A"));
  source->push(removal("unknown"));
  receiver->receive();
  EXPECT_EQ(listener.sets().back(), std::vector<std::string>{"B"});
}

TEST_F(MulticastReceiver, APassTakesAtMostItsBoundAndTheNextPassTheRest) {
  constexpr long kBound = 7;
  auto receiver = make(kBound);
  for (int i = 0; i < kBound + 5; ++i) source->push(full(("id" + std::to_string(100 + i)).c_str()));
  receiver->receive();
  EXPECT_EQ(stored(*receiver).size(), static_cast<std::size_t>(kBound));
  EXPECT_EQ(source->waiting(), 5u);
  receiver->receive();
  EXPECT_EQ(stored(*receiver).size(), static_cast<std::size_t>(kBound + 5));
  EXPECT_EQ(source->waiting(), 0u);
  EXPECT_EQ(listener.sets().size(), 2u);
}

// Bad datagrams are dropped one by one; the good ones around them in the same pass are kept.
TEST_F(MulticastReceiver, BadDatagramsAreDroppedWithoutDisturbingTheOthers) {
  auto receiver = make(100);
  CAdvertisementRef future = makeAd("future");
  future->setVersion(3, 0);
  CAdvertisementRef noID = makeAd("x");
  noID->setServiceID(CStringRef());
  std::string longRecord = makeAd("long")->toXMLString(false)->getStringRef();
  longRecord.insert(longRecord.size() - 2, " pad=\"" + std::string(1500, 'p') + "\"");
  const std::vector<std::string> datagrams = {
      full("A"),
      "not xml at all",
      "",                                                  // empty
      "<other id=\"Q\" scope=\"3\"/>",                     // not an <ad> element
      full("B").substr(0, 40),                             // truncated
      noID->toXMLString(false)->getStringRef(),            // no service ID
      future->toXMLString(false)->getStringRef(),          // a future major version
      full("foreign", 0),                                  // no scope
      full("localOnly", 1),                                // scope of this machine, remote URL
      longRecord,                                          // cut at 1400 bytes by the reader
      std::string("\xff\xfe<ad id=\"bin\"/>", 16),         // not UTF-8
      full("C"),
  };
  for (const auto& d : datagrams) source->push(d);
  receiver->receive();
  EXPECT_EQ(ids(stored(*receiver)), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(listener.sets().size(), 1u);
}

// A datagram longer than the reader's buffer is dropped even when its first 1400 bytes form a
// whole element, and so is an element whose text is not UTF-8; the next record of the pass
// arrives all the same.
TEST_F(MulticastReceiver, CutDatagramsAndTextThatIsNotUTF8AreDropped) {
  auto receiver = make(100);
  std::string element = full("cut");
  const std::string pad = " pad=\"" + std::string(CMAdReceiver::kBufferSize, 'p');
  element.insert(element.size() - 2, pad.substr(0, CMAdReceiver::kBufferSize - element.size() - 1) + "\"");
  ASSERT_EQ(element.size(), CMAdReceiver::kBufferSize);
  ASSERT_NE(element.find("/>"), std::string::npos);
  std::string badUTF8 = full("ok");
  badUTF8.replace(badUTF8.find("id=\"ok\""), 7, "id=\"badutf8-\xff\xfe\"");
  for (const std::string& d : {element + " ", badUTF8, std::string(full("next"))}) source->push(d);
  receiver->receive();
  EXPECT_EQ(ids(stored(*receiver)), std::vector<std::string>{"next"});
  source->push(element);  // exactly the buffer: a whole datagram
  receiver->receive();
  EXPECT_EQ(ids(stored(*receiver)), (std::vector<std::string>{"cut", "next"}));
}

// Removal records pass the filters that full records pass, for what they carry: a removal of
// a newer version, of a scope or a kind the receiver refuses removes nothing; the plain removal
// that advertisers send does.
TEST_F(MulticastReceiver, RemovalRecordsPassTheSameFilters) {
  auto receiver = make(100, kAdScopeNetwork);
  receiver->tuneInService(CSTR("render"));
  source->push(full("A"));
  receiver->receive();
  ASSERT_EQ(ids(stored(*receiver)), std::vector<std::string>{"A"});
  const std::vector<std::string> refused = {
      R"(<ad id="A" del="y" ver="9.0"/>)",
      R"(<ad id="A" del="y" scope="4"/>)",
      R"(<ad id="A" del="y" scope="1"/>)",
      R"(<ad id="A" del="y" kind="other"/>)",
  };
  for (const auto& d : refused) {
    source->push(d);
    receiver->receive();
    EXPECT_EQ(ids(stored(*receiver)), std::vector<std::string>{"A"}) << d;
  }
  source->push(removal("A"));
  receiver->receive();
  EXPECT_TRUE(stored(*receiver).empty());
}

// One receiver among others of its kind: tuning and scope apply to multicast records too.
TEST_F(MulticastReceiver, FilteringAppliesToEveryRecordOfAPass) {
  auto receiver = make(20, kAdScopeNetwork);
  receiver->tuneInService(CSTR("render"));
  CAdvertisementRef other = makeAd("other");
  other->setServiceKind(CSTR("queue"));
  CAdvertisementRef local = makeAd("local");
  local->setServiceAddress(CURL::New("tcp://127.0.0.1:7000"));
  source->push(other->toXMLString(false)->getStringRef());
  source->push(local->toXMLString(false)->getStringRef());
  source->push(full("remote"));
  receiver->receive();
  EXPECT_EQ(ids(stored(*receiver)), std::vector<std::string>{"remote"});
}

// An advertiser and a receiver of this process, on one in-memory group and in-process local
// notifications: a starting receiver asks the advertiser for everything and reads the answer at
// once, long before either interval; every broadcast makes the receiver read.
TEST_F(MulticastReceiver, ForceNotificationsBringRecordsAtOnce) {
  ostrix::TSharedRef<CFakeDatagramSender> group(new CFakeDatagramSender);
  group->join(source);
  ostrix::TSharedRef<CMAdvertiser> advertiser(new CMAdvertiser(
      3, 3600, IDatagramSenderRef(group.get()), CFakeNotifications::functions()));
  advertiser->setForceWindow(0);  // every request answered at once, on this thread
  advertiser->addAdvertisement(makeAd("A"));
  advertiser->addAdvertisement(makeAd("B"));
  advertiser->startAdvertising();
  ASSERT_TRUE(group->waitFor(2));  // the advertiser's first broadcast, before the receiver
  group->take();
  auto receiver = make(20, 3, 3600);
  receiver->setForceWindow(0);
  // Datagrams sent before the receiver existed are not for it.
  while (source->waiting() > 0) {
    ostrix::CBuffer drain(CMAdReceiver::kBufferSize);
    source->receive(drain, drain.getSize());
  }
  CFakeNotifications::instance().deliver();  // the advertiser's post, before the receiver listened

  receiver->startReceiving();
  const auto posted = CFakeNotifications::instance().takePosted();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().sender, CMulticastStrings::kMulticastReceiverID->getStringRef());
  // Delivering runs the advertiser's full broadcast and then the receiver's read.
  EXPECT_GE(CFakeNotifications::instance().deliver(), 2);
  EXPECT_EQ(ids(stored(*receiver)), (std::vector<std::string>{"A", "B"}));

  advertiser->removeAdvertisement(makeAd("A"));
  advertiser->runPass();
  CFakeNotifications::instance().deliver();
  EXPECT_EQ(ids(stored(*receiver)), std::vector<std::string>{"B"});

  receiver->stopReceiving(true);
  EXPECT_TRUE(stored(*receiver).empty());
  EXPECT_EQ(CFakeNotifications::instance().registrations(receiver.get()), 0u);
  advertiser->forceUpdate();
  CFakeNotifications::instance().deliver();  // no longer registered: nothing is read
  EXPECT_TRUE(stored(*receiver).empty());
  EXPECT_GT(source->waiting(), 0u);
}

// A force read while stopped reads nothing: records never reach a switched-off receiver.
TEST_F(MulticastReceiver, ForceReadsNeedAReceivingReceiver) {
  auto receiver = make();
  source->push(full("A"));
  CMAdReceiver::forceAdUpdate(nullptr, receiver.get(), nullptr, nullptr, nullptr);
  EXPECT_TRUE(stored(*receiver).empty());
  EXPECT_EQ(source->waiting(), 1u);
  EXPECT_NO_THROW(CMAdReceiver::forceAdUpdate(nullptr, nullptr, nullptr, nullptr, nullptr));
}

// A listener stops the receiver from inside a polling pass while a force notification waits for
// that pass. Ending the registration would wait for that notification's callback, which waits
// for the pass: the stop leaves the registration in place instead, and the callback, once the
// pass is over, finds the receiver stopped and reads nothing.
TEST_F(MulticastReceiver, AListenerStoppingTheReceiverDuringAPassNeverWaitsForAForceRead) {
  class CExposed : public CMAdReceiver {
   public:
    explicit CExposed(const IDatagramSourceRef& source)
        : CMAdReceiver(3, 3600, 30.0, source, CFakeNotifications::functions(), 20) {}
    CCondition& flag() { return _receiving; }
  };
  struct CScene : IAdReceiver::Listener {
    explicit CScene(const IDatagramSourceRef& source) : receiver(source) {}
    CExposed receiver;
    std::atomic<int> calls{0};
    void adUpdate(const AdvertisementMap& set) override {
      if (calls++ == 1) receiver.stopReceiving(false);  // the first call is the thread's pass
      sizes.push_back(set.size());
    }
    std::vector<std::size_t> sizes;
  };
  auto scene = std::make_shared<CScene>(IDatagramSourceRef(source.get()));
  scene->receiver.addListener(*scene, false);
  scene->receiver.startReceiving();  // the thread's first pass, then an hour's sleep
  for (int i = 0; i < 2000 && scene->calls == 0; ++i) usleep(5000);
  ASSERT_EQ(scene->calls.load(), 1) << "the polling thread never read";
  CFakeNotifications::instance().deliver();  // the receiver's own request: nobody answers
  auto& notifications = CFakeNotifications::instance();
  const auto queue = source;
  const bool finished = test::finishWithin(
      std::chrono::seconds(60),
      {[scene, queue, &notifications] {  // a pass, with a force read waiting for it
         std::lock_guard pass(scene->receiver.flag());
         CFakeNotifications::functions().send(CMulticastStrings::kKavraForceAdUpdateNotification,
                                              CMulticastStrings::kMulticastAdvertiserID, nullptr);
         std::thread dispatcher([] { CFakeNotifications::instance().deliver(); });
         dispatcher.detach();
         notifications.waitForCallback(&scene->receiver);
         queue->push(full("A"));
         scene->receiver.receive();
       }});
  ASSERT_TRUE(finished) << "stopping from inside a pass waited for a force read";
  EXPECT_FALSE(scene->receiver.receiving());
  EXPECT_EQ(scene->sizes, (std::vector<std::size_t>{0, 1}));
  // The force read, after the pass, found the receiver stopped: nothing stored, nobody told.
  ASSERT_TRUE(notifications.waitForCallbacksToEnd(&scene->receiver));
  EXPECT_EQ(scene->calls.load(), 2);
  EXPECT_TRUE(stored(scene->receiver).empty());
  scene->receiver.removeListener(*scene);
}

TEST_F(MulticastReceiver, PollingThreadReadsAfterStartAndDestructionDoesNotWait) {
  void* observer = nullptr;
  {
    auto receiver = make(20, 3, 3600);
    observer = receiver.get();
    source->push(full("A"));
    receiver->startReceiving();  // the first pass follows at once on the thread
    EXPECT_TRUE(receiver->receiving());
    for (int i = 0; i < 2000 && listener.sets().empty(); ++i) usleep(5000);
    ASSERT_FALSE(listener.sets().empty()) << "the polling thread never read";
    EXPECT_EQ(listener.sets().front(), std::vector<std::string>{"A"});
    EXPECT_EQ(CFakeNotifications::instance().registrations(observer), 1u);
  }  // its thread sleeps an hour: the destructor must not wait for that
  EXPECT_EQ(CFakeNotifications::instance().registrations(observer), 0u);
}

TEST_F(MulticastReceiver, RefusesBadSettings) {
  EXPECT_THROW(make(0), ostrix::CParamException);
  EXPECT_THROW(make(20, 3, 0), ostrix::CParamException);
  auto receiver = make();
  EXPECT_THROW(receiver->setUpdateFrequency(-1), ostrix::CParamException);
  receiver->setUpdateFrequency(0);  // a number the base takes, but no interval to poll at
  EXPECT_THROW(receiver->startReceiving(), ostrix::CParamException);
  EXPECT_FALSE(receiver->receiving());
}

// The pass bound comes from the configuration file.
TEST(MulticastReceiverSetting, PassBoundIsReadFromTheConfiguration) {
  char path[] = "/tmp/kavra-h6-config-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const char* previous = std::getenv("KAVRA_CONFIG");
  const std::string saved = previous ? previous : "";
  struct Case { const char* content; long expected; };
  const Case cases[] = {
      {"multicast-max-datagrams-per-pass = 25\n", 25},
      {"# nothing set\n", CMAdReceiver::kDefaultMaxDatagramsPerPass},
      {"multicast-max-datagrams-per-pass = 0\n", CMAdReceiver::kDefaultMaxDatagramsPerPass},
      {"multicast-max-datagrams-per-pass = many\n", CMAdReceiver::kDefaultMaxDatagramsPerPass},
      {"multicast-max-datagrams-per-pass = 100000\n", 100000},
      {"multicast-max-datagrams-per-pass = 100001\n", CMAdReceiver::kDefaultMaxDatagramsPerPass},
  };
  setenv("KAVRA_CONFIG", path, 1);
  for (const Case& c : cases) {
    std::ofstream(path) << c.content;
    EXPECT_EQ(CMAdReceiver::configuredMaxDatagramsPerPass(), c.expected) << c.content;
  }
  if (previous) {
    setenv("KAVRA_CONFIG", saved.c_str(), 1);
  } else {
    unsetenv("KAVRA_CONFIG");
  }
  unlink(path);
  // The default lets one receiver keep up with 1,000 records at the default intervals: one
  // datagram per record every broadcast interval, a pass every update interval.
  EXPECT_GE(CMAdReceiver::kDefaultMaxDatagramsPerPass,
            1000 * IAdReceiver::kDefaultUpdateFrequency / IAdvertiser::kDefaultBroadcastInterval);
}

}  // namespace
}  // namespace kavra

namespace kavra {
namespace {

// A flood of force requests costs a handful of answers: the first at once, the rest of the
// window together when it ends; and the same for a receiver's force reads.
TEST(ForceCoalescing, AFloodOfRequestsCostsAHandfulOfAnswersAndReads) {
  test::CFakeNotifications& bus = test::CFakeNotifications::instance();
  bus.reset();
  ostrix::TSharedRef<test::CFakeDatagramSender> group(new test::CFakeDatagramSender);
  ostrix::TSharedRef<test::CFakeDatagramSource> source(new test::CFakeDatagramSource);
  group->join(source);
  ostrix::TSharedRef<CMAdvertiser> advertiser(new CMAdvertiser(
      3, 3600, IDatagramSenderRef(group.get()), test::CFakeNotifications::functions()));
  // A window that the whole burst falls into, even on a loaded machine.
  advertiser->setForceWindow(1.5);
  advertiser->addAdvertisement(test::makeRecord("A"));
  advertiser->startAdvertising();
  group->take();
  const std::string force = CMulticastStrings::kKavraForceAdUpdateNotification->getStringRef();
  for (int i = 0; i < 5000; ++i)
    bus.inject(force, CMulticastStrings::kMulticastReceiverID->getStringRef(), nullptr);
  bus.deliver();
  EXPECT_EQ(group->take().size(), 1u) << "the first request is answered at once";
  ASSERT_TRUE(group->waitFor(1)) << "the rest of the window is answered once it ends";
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // nothing more is due
  EXPECT_EQ(group->take().size(), 1u);

  // The receiver's reads: one at once, one when the window ends.
  advertiser->stopAdvertising();
  bus.reset();  // the advertiser's last force notification is not for the receiver
  ostrix::TSharedRef<CMAdReceiver> receiver(new CMAdReceiver(
      3, 3600, 30, IDatagramSourceRef(source.get()), test::CFakeNotifications::functions(), 100));
  receiver->setForceWindow(1.5);
  test::CSetRecorder listener;
  receiver->addListener(listener, false);
  receiver->startReceiving();
  ASSERT_TRUE(listener.waitForSets(1));  // the first pass, at the start
  bus.deliver();                         // the receiver's own request: nobody answers
  listener.take();
  for (int i = 0; i < 1000; ++i)
    bus.inject(force, CMulticastStrings::kMulticastAdvertiserID->getStringRef(), nullptr);
  const int delivered = bus.deliver();
  ASSERT_TRUE(listener.waitForSets(2)) << listener.sets().size() << " sets, " << delivered
                                       << " callbacks";
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(listener.take().size(), 2u);
  receiver->stopReceiving(true);
  receiver->removeListener(listener);
  bus.reset();
}

}  // namespace
}  // namespace kavra

