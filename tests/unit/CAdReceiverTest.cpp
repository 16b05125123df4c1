// The receiver base: tuning, filtering, storage, aging, listeners and the factory, driven
// directly (no transport, no daemon); time comes from a manual clock.
#include <gtest/gtest.h>

#include <limits>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "Advertising/CAdReceiver.h"
#include "Ostrix/CException.h"
#include "support/CHangGuard.h"
#include "support/CManualClock.h"
#include "support/CSetRecorder.h"
#include "support/TestRecords.h"
#include "support/CHandFedReceiver.h"

namespace kavra {
namespace {

using test::ids;

using ostrix::CSTR;
using ostrix::CStringRef;

using CTestReceiver = test::CHandFedReceiver;

const char* const kLocalURL = "tcp://127.0.0.1:7000";
const char* const kRemoteURL = "tcp://198.51.100.7:7000";  // a documentation address

CAdvertisementRef makeAd(const char* id, const char* kind = "render", unsigned long scope = 3,
                         const char* url = kRemoteURL) {
  return test::makeRecord(id, {.kind = kind, .scope = scope, .url = url});
}

// --- Tuning ---------------------------------------------------------------------------------

struct TuningCase {
  const char* name;
  std::vector<const char*> tunedIn, tunedOut;
  std::vector<const char*> passing, refused;
};

class Tuning : public ::testing::TestWithParam<TuningCase> {};

TEST_P(Tuning, DecidesWhichKindsPass) {
  const TuningCase& c = GetParam();
  CTestReceiver receiver;
  for (const char* kind : c.tunedIn) receiver.tuneInService(CSTR(kind));
  for (const char* kind : c.tunedOut) receiver.tuneOutService(CSTR(kind));
  for (const char* kind : c.passing) EXPECT_TRUE(receiver.receivingAdsForService(CSTR(kind))) << kind;
  for (const char* kind : c.refused) EXPECT_FALSE(receiver.receivingAdsForService(CSTR(kind))) << kind;
}

INSTANTIATE_TEST_SUITE_P(
    CAdReceiver, Tuning,
    ::testing::Values(
        TuningCase{"NothingTuned", {}, {}, {"a", "p.q", "x:y"}, {}},
        TuningCase{"ExactTunedOut", {}, {"A"}, {"B", "AB", "p.A"}, {"A"}},
        TuningCase{"PrefixTunedIn", {"p."}, {}, {"p.", "p.x", "p.q.r"}, {"q.x", "p", "xp.x"}},
        TuningCase{"ColonPrefix", {"farm:"}, {}, {"farm:node"}, {"farm.node", "farm"}},
        TuningCase{"ExactTunedInOnly", {"render"}, {}, {"render"}, {"render2", "rende", "other"}},
        TuningCase{"NarrowerPrefixTunedOut", {"p."}, {"p.q."}, {"p.x", "p.qx"}, {"p.q.r", "p.q."}},
        // The first tuned-in match in set order is the shorter p., which does not begin with
        // p.q., so tuning in p.q.r. as well lets nothing under p.q. through.
        TuningCase{"LongerPrefixTunedInToo", {"p.", "p.q.r."}, {"p.q."}, {"p.x"}, {"p.q.r.s", "p.q.r"}},
        TuningCase{"BroaderPrefixTunedOut", {"p.q."}, {"p."}, {"p.q.r"}, {"p.x", "q.y"}},
        TuningCase{"PrefixTunedOutOnly", {}, {"p."}, {"q.x", "p"}, {"p.x"}},
        TuningCase{"ExactInBeatsPrefixOut", {"p.q"}, {"p."}, {"p.q"}, {"p.r"}},
        TuningCase{"ExactOutBeatsPrefixIn", {"p."}, {"p.q"}, {"p.r"}, {"p.q"}},
        TuningCase{"TuneOutUndoesTuneIn", {"a"}, {"a"}, {"b"}, {"a"}}),
    [](const ::testing::TestParamInfo<TuningCase>& c) { return std::string(c.param.name); });

TEST(CAdReceiver, TuningRefusesNullAndEmptyKinds) {
  CTestReceiver receiver;
  for (auto tune : {&CAdReceiver::tuneInService, &CAdReceiver::tuneOutService}) {
    try {
      (receiver.*tune)(CStringRef());
      FAIL() << "null kind accepted";
    } catch (const ostrix::CNullPointerException& e) {
      EXPECT_EQ(e.message(), "Error: serviceKind is null!");
    }
    try {
      (receiver.*tune)(CSTR(""));
      FAIL() << "empty kind accepted";
    } catch (const ostrix::CParamException& e) {
      EXPECT_EQ(e.message(), "received empty string for serviceKind");
    }
  }
  // Nothing was tuned by the refused calls: every kind still passes.
  EXPECT_TRUE(receiver.receivingAdsForService(CSTR("anything")));
  EXPECT_FALSE(receiver.receivingAdsForService(CSTR("")));
  EXPECT_FALSE(receiver.receivingAdsForService(CStringRef()));
}

// --- Filtering ------------------------------------------------------------------------------

TEST(CAdReceiver, FilterDropsNewerMajorVersionsOnly) {
  CTestReceiver receiver;
  struct Case { int major, minor; bool dropped; };
  for (const Case c : {Case{3, 0, true}, Case{9, 9, true}, Case{2, 5, false}, Case{2, 1, false},
                       Case{1, 0, false}}) {
    CAdvertisementRef ad = makeAd("A");
    ad->setVersion(c.major, c.minor);
    EXPECT_EQ(receiver.filterAd(ad), c.dropped) << c.major << "." << c.minor;
  }
  EXPECT_TRUE(receiver.filterAd(CAdvertisementRef()));
}

TEST(CAdReceiver, FilterKeepsRecordsInScopeOnly) {
  struct Case { unsigned long receiverScope, recordScope; const char* url; bool kept; };
  const Case cases[] = {
      {1, 3, kLocalURL, true},   {1, 3, kRemoteURL, false}, {1, 2, kLocalURL, false},
      {1, 1, kLocalURL, true},   {2, 3, kRemoteURL, true},  {2, 3, kLocalURL, false},
      {2, 1, kRemoteURL, false}, {3, 2, kRemoteURL, true},  {3, 1, kLocalURL, true},
      {3, 2, kLocalURL, false},  {3, 0, kRemoteURL, false}, {3, 0, kLocalURL, false},
      {0, 3, kRemoteURL, false}, {2, 2, nullptr, true},     {1, 1, nullptr, false},
  };
  for (const Case& c : cases) {
    CTestReceiver receiver(c.receiverScope);
    EXPECT_EQ(!receiver.filterAd(makeAd("A", "render", c.recordScope, c.url)), c.kept)
        << "receiver " << c.receiverScope << ", record " << c.recordScope << ", "
        << (c.url ? c.url : "no address");
  }
}

TEST(CAdReceiver, FilterAppliesTuningToTheRecordKind) {
  CTestReceiver receiver;
  receiver.tuneInService(CSTR("render."));
  EXPECT_FALSE(receiver.filterAd(makeAd("A", "render.node")));
  EXPECT_TRUE(receiver.filterAd(makeAd("B", "queue")));
  EXPECT_TRUE(receiver.filterAd(makeAd("C", nullptr)));  // a record without kind
}

// --- Storage and aging ----------------------------------------------------------------------

TEST(CAdReceiver, StoresByServiceIDAndRefreshesOnReceipt) {
  test::CManualClock clock;
  CTestReceiver receiver;
  receiver.setClock(clock);
  receiver.receiveAdvertisement(makeAd("B"));
  receiver.receiveAdvertisement(makeAd("A"));
  receiver.receiveAdvertisement(makeAd("Z", "render", 0));  // out of scope
  AdvertisementMap stored;
  receiver.getAdvertisements(stored);
  EXPECT_EQ(ids(stored), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(receiver.findAdvertisementByID(CSTR("B")), stored[CSTR("B")]);
  EXPECT_TRUE(receiver.findAdvertisementByID(CSTR("Z")).isNull());

  // Received again 20 s later: one entry, the newer instance, aged from the later time.
  clock.advance(20);
  CAdvertisementRef again = makeAd("A");
  receiver.receiveAdvertisement(again);
  clock.advance(25);  // A last heard 25 s ago, B 45 s ago
  EXPECT_TRUE(receiver.ageAdvertisements());
  AdvertisementMap left;
  receiver.getAdvertisements(left);
  ASSERT_EQ(ids(left), (std::vector<std::string>{"A"}));
  EXPECT_EQ(left.begin()->second.get(), again.get());
}

TEST(CAdReceiver, InsertRefusesRecordWithoutServiceID) {
  CTestReceiver receiver;
  CAdvertisementRef ad = makeAd("A");
  ad->setServiceID(CStringRef());
  try {
    receiver.receiveAdvertisement(ad);
    FAIL() << "record without ID stored";
  } catch (const ostrix::CNullPointerException& e) {
    EXPECT_EQ(e.message(), "Error: serviceID is null!");
  }
  AdvertisementMap stored;
  receiver.getAdvertisements(stored);
  EXPECT_TRUE(stored.empty());
}

TEST(CAdReceiver, AgingKeepsThirtySecondsAndDropsThirtyOne) {
  test::CManualClock clock;
  CTestReceiver receiver(3, 30.0);
  receiver.setClock(clock);
  receiver.insertAdvertisement(makeAd("old"));
  clock.advance(1);
  receiver.insertAdvertisement(makeAd("new"));
  clock.advance(29);  // old: 30 s, new: 29 s
  EXPECT_FALSE(receiver.ageAdvertisements());
  EXPECT_FALSE(receiver.findAdvertisementByID(CSTR("old")).isNull());
  clock.advance(1);  // old: 31 s, new: 30 s
  EXPECT_TRUE(receiver.ageAdvertisements());
  EXPECT_TRUE(receiver.findAdvertisementByID(CSTR("old")).isNull());
  EXPECT_FALSE(receiver.findAdvertisementByID(CSTR("new")).isNull());
}

TEST(CAdReceiver, AgingTruncatesTheThresholdToWholeSeconds) {
  test::CManualClock clock;
  CTestReceiver receiver(3, 30.9);
  receiver.setClock(clock);
  receiver.insertAdvertisement(makeAd("A"));
  clock.advance(31);
  EXPECT_TRUE(receiver.ageAdvertisements());
}

TEST(CAdReceiver, RemoveForgetsOneRecordAndIgnoresUnknownIDs) {
  CTestReceiver receiver;
  receiver.insertAdvertisement(makeAd("A"));
  receiver.insertAdvertisement(makeAd("B"));
  receiver.removeAdvertisement(CSTR("unknown"));
  receiver.removeAdvertisement(CStringRef());
  receiver.removeAdvertisement(CSTR("A"));
  AdvertisementMap stored;
  receiver.getAdvertisements(stored);
  EXPECT_EQ(ids(stored), (std::vector<std::string>{"B"}));
}

// --- Listeners ------------------------------------------------------------------------------

TEST(CAdReceiver, ListenersAreToldTheCompleteSetEveryTime) {
  CTestReceiver receiver;
  test::CSetRecorder first, second;
  receiver.addListener(first, false);
  receiver.addListener(second, false);
  EXPECT_TRUE(first.sets().empty());
  receiver.insertAdvertisement(makeAd("B"));
  receiver.insertAdvertisement(makeAd("A"));
  EXPECT_TRUE(first.sets().empty());  // storing alone tells nobody
  receiver.updateListeners();
  receiver.updateListeners();  // unchanged: told again, whole
  receiver.removeAdvertisement(CSTR("A"));
  receiver.updateListeners();
  const std::vector<std::vector<std::string>> expected{{"A", "B"}, {"A", "B"}, {"B"}};
  EXPECT_EQ(first.sets(), expected);
  EXPECT_EQ(second.sets(), expected);

  receiver.removeListener(first);
  receiver.updateListeners();
  EXPECT_EQ(first.sets().size(), 3u);
  EXPECT_EQ(second.sets().size(), 4u);
}

TEST(CAdReceiver, AddListenerWithNotifyNowTellsTheCurrentSetAtOnce) {
  CTestReceiver receiver;
  receiver.insertAdvertisement(makeAd("A"));
  receiver.insertAdvertisement(makeAd("B"));
  test::CSetRecorder now, later;
  receiver.addListener(later, false);
  EXPECT_TRUE(later.sets().empty());
  receiver.addListener(now, true);
  EXPECT_EQ(now.sets(), (std::vector<std::vector<std::string>>{{"A", "B"}}));
  receiver.addListener(now, true);  // already registered: told again, still one registration
  receiver.updateListeners();
  EXPECT_EQ(now.sets().size(), 3u);
}

TEST(CAdReceiver, AListenerThatThrowsDoesNotSilenceTheOthers) {
  struct CThrowing : IAdReceiver::Listener {
    void adUpdate(const AdvertisementMap&) override { throw ostrix::CParamException("listener"); }
  };
  CTestReceiver receiver;
  CThrowing throwing;
  test::CSetRecorder recording;
  receiver.addListener(throwing, false);
  receiver.addListener(recording, false);
  receiver.insertAdvertisement(makeAd("A"));
  EXPECT_NO_THROW(receiver.updateListeners());
  EXPECT_EQ(recording.sets().size(), 1u);
}

TEST(CAdReceiver, StopReceivingEmptiesTheSetWithoutTellingListeners) {
  CTestReceiver receiver;
  test::CSetRecorder listener;
  receiver.addListener(listener, false);
  receiver.startReceiving();
  EXPECT_TRUE(receiver.receiving());
  receiver.insertAdvertisement(makeAd("A"));
  receiver.stopReceiving(true);
  EXPECT_FALSE(receiver.receiving());
  EXPECT_TRUE(listener.sets().empty());
  receiver.updateListeners();
  EXPECT_EQ(listener.sets(), (std::vector<std::vector<std::string>>{{}}));
}

TEST(CAdReceiver, ScopeChangeWhileReceivingRestartsAndDropsTheRecords) {
  CTestReceiver receiver(3);
  receiver.startReceiving();
  receiver.insertAdvertisement(makeAd("A"));
  receiver.setScope(3);  // unchanged: nothing happens
  EXPECT_FALSE(receiver.findAdvertisementByID(CSTR("A")).isNull());
  receiver.setScope(2);
  EXPECT_EQ(receiver.scope(), 2u);
  EXPECT_TRUE(receiver.receiving());
  EXPECT_TRUE(receiver.findAdvertisementByID(CSTR("A")).isNull());

  CTestReceiver idle(3);
  idle.insertAdvertisement(makeAd("A"));
  idle.setScope(1);  // not receiving: the scope changes, nothing restarts
  EXPECT_FALSE(idle.receiving());
  EXPECT_FALSE(idle.findAdvertisementByID(CSTR("A")).isNull());
}

// A listener may call back into its receiver: read the set, register and remove listeners
// (itself included), stop the receiver. None of it hangs, and a listener removed during a
// round is not called later in that round.
TEST(CAdReceiver, ListenersMayCallBackIntoTheReceiver) {
  CTestReceiver receiver;
  test::CSetRecorder added, removedEarly;
  struct CReentrant : IAdReceiver::Listener {
    CTestReceiver* receiver = nullptr;
    IAdReceiver::Listener* toAdd = nullptr;
    IAdReceiver::Listener* toRemove = nullptr;
    std::size_t seen = 0;
    void adUpdate(const AdvertisementMap& map) override {
      AdvertisementMap again;
      receiver->getAdvertisements(again);
      seen = again.size();
      EXPECT_EQ(ids(again), ids(map));
      receiver->addListener(*toAdd, true);
      receiver->removeListener(*toRemove);
      receiver->removeListener(*this);
      receiver->stopReceiving(false);
    }
  } reentrant;
  reentrant.receiver = &receiver;
  reentrant.toAdd = &added;
  reentrant.toRemove = &removedEarly;
  receiver.startReceiving();
  receiver.insertAdvertisement(makeAd("A"));
  receiver.addListener(reentrant, false);
  receiver.addListener(removedEarly, false);
  // Whatever the address order of the two, removedEarly hears at most the rounds before
  // reentrant removed it; here reentrant runs in the first round and removes it there.
  const bool reentrantFirst = static_cast<void*>(&reentrant) < static_cast<void*>(&removedEarly);
  receiver.updateListeners();
  EXPECT_EQ(reentrant.seen, 1u);
  EXPECT_EQ(added.sets(), (std::vector<std::vector<std::string>>{{"A"}}));
  EXPECT_EQ(removedEarly.sets().size(), reentrantFirst ? 0u : 1u);
  EXPECT_FALSE(receiver.receiving());
  receiver.updateListeners();  // only `added` is left, and the set is empty now
  EXPECT_EQ(added.sets().back(), std::vector<std::string>{});
  EXPECT_EQ(removedEarly.sets().size(), reentrantFirst ? 0u : 1u);
}

// The locks nest one way only (flag, listener lock, record lock): a worker telling listeners
// that read the receiver, while other threads register listeners with notifyNow and store
// records, never deadlocks.
TEST(CAdReceiver, ConcurrentNotificationAndRegistrationKeepTheLockOrder) {
  CTestReceiver receiver;
  struct CReading : IAdReceiver::Listener {
    CTestReceiver* receiver = nullptr;
    std::atomic<int> calls{0};
    void adUpdate(const AdvertisementMap&) override {
      AdvertisementMap map;
      receiver->getAdvertisements(map);
      receiver->findAdvertisementByID(CSTR("A"));
      ++calls;
    }
  } reading;
  reading.receiver = &receiver;
  receiver.addListener(reading, false);
  constexpr int kRounds = 2000;
  auto work = std::async(std::launch::async, [&] {
    std::thread notifier([&] {
      for (int i = 0; i < kRounds; ++i) receiver.updateListeners();
    });
    std::thread registrar([&] {
      test::CSetRecorder extra;
      for (int i = 0; i < kRounds; ++i) {
        receiver.addListener(extra, true);
        receiver.removeListener(extra);
      }
    });
    for (int i = 0; i < kRounds; ++i) {
      receiver.insertAdvertisement(makeAd(i % 2 ? "A" : "B"));
      receiver.ageAdvertisements();
    }
    notifier.join();
    registrar.join();
  });
  // A deadlock would never finish; the bound only keeps a broken build from hanging the run.
  ASSERT_EQ(work.wait_for(std::chrono::seconds(120)), std::future_status::ready)
      << "listener notification and registration deadlocked";
  EXPECT_GE(reading.calls.load(), kRounds);
}

// A listener stops its receiver from a thread that holds no lock of the receiver (a
// notification callback reporting a batch) while a worker's pass holds the flag's lock and is
// about to tell the listeners. Every call of the listeners takes the flag's lock first, so the
// two take turns; were the callback to hold only the listener lock, each would wait for the
// other's lock forever.
TEST(CAdReceiver, AListenerStoppingTheReceiverDuringAPassNeverDeadlocks) {
  struct CScene : IAdReceiver::Listener {
    CTestReceiver receiver;
    std::atomic<bool> entered{false};
    std::atomic<int> calls{0};
    void adUpdate(const AdvertisementMap&) override {
      if (calls++ > 0) return;
      entered = true;
      // Stop only once the pass holds the flag's lock, unless this thread holds it (which keeps
      // the pass out until this call is over).
      test::waitUntilHeldElsewhere(receiver.flag());
      receiver.stopReceiving(false);
    }
  };
  auto scene = std::make_shared<CScene>();
  scene->receiver.addListener(*scene, false);
  scene->receiver.startReceiving();
  scene->receiver.insertAdvertisement(makeAd("A"));
  const bool finished = test::finishWithin(
      std::chrono::seconds(60),
      {[scene] { scene->receiver.updateListeners(); },  // the callback's batch
       [scene] {                                        // the worker's pass
         while (!scene->entered) std::this_thread::yield();
         std::lock_guard pass(scene->receiver.flag());
         scene->receiver.updateListeners();
       }});
  ASSERT_TRUE(finished) << "a listener stopping the receiver deadlocked with a pass";
  EXPECT_FALSE(scene->receiver.receiving());
  EXPECT_EQ(scene->calls.load(), 2);  // the pass, after the stop, told the empty set
}

// --- Factory --------------------------------------------------------------------------------

class CFakeTransportReceiver : public CAdReceiver {
 public:
  explicit CFakeTransportReceiver(unsigned long scope) : CAdReceiver(scope, 1.0, 2.0) {}
};

IAdReceiverRef makeFake(unsigned long scope) {
  return IAdReceiverRef(new CFakeTransportReceiver(scope));
}

TEST(CAdReceiver, FactoryDispatchesByKind) {
  EXPECT_TRUE(IAdReceiver::New(static_cast<IAdvertisement::AdvertisementKind>(9), 3, 5, 30,
                               0xE22D2D2D, 1334)
                  .isNull());

  const auto previous = CAdReceiver::registerTransport(CAdReceiver::kQuorlisTransport, &makeFake);
  IAdReceiverRef made = IAdReceiver::New(IAdvertisement::kQuorlisAdKind, 2, 5, 30, 0, 0);
  ASSERT_FALSE(made.isNull());
  EXPECT_NE(dynamic_cast<CFakeTransportReceiver*>(made.get()), nullptr);
  EXPECT_EQ(made->scope(), 2u);
  if (IAdvertisement::kDefaultAdvertisementKind == IAdvertisement::kQuorlisAdKind) {
    IAdReceiverRef byDefault = IAdReceiver::New(IAdvertisement::kDefaultAdKind, 2, 5, 30, 0, 0);
    EXPECT_NE(dynamic_cast<CFakeTransportReceiver*>(byDefault.get()), nullptr);
  }
  EXPECT_EQ(CAdReceiver::registerTransport(CAdReceiver::kQuorlisTransport, previous), &makeFake);

  if (!previous) {
    try {
      IAdReceiver::New(IAdvertisement::kQuorlisAdKind, 3, 5, 30, 0, 0);
      FAIL() << "a transport that is not built was made";
    } catch (const ostrix::CParamException& e) {
      EXPECT_NE(e.message().find("advertisement kind 3"), std::string::npos) << e.message();
    }
  }
}

TEST(CAdReceiver, LocalNotificationFactoryGivesScopeOne) {
  const auto previous = CAdReceiver::registerTransport(CAdReceiver::kDNCTransport, &makeFake);
  IAdReceiverRef made = IAdReceiver::New(IAdvertisement::kDNCAdKind, 3, 5, 30, 0, 0);
  CAdReceiver::registerTransport(CAdReceiver::kDNCTransport, previous);
  ASSERT_FALSE(made.isNull());
  EXPECT_EQ(made->scope(), kAdScopeLocal);
}

}  // namespace
}  // namespace kavra

namespace kavra {
namespace {

// Settings that are not numbers of seconds in their range are refused, naming the value, and
// leave the setting as it was; the constructor checks them too.
TEST(CAdReceiver, SettingsOutsideTheirRangesAreRefusedNamingTheValue) {
  struct Case {
    double value;
    bool agingTakes, frequencyTakes;
    const char* shown;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {nan, false, false, "nan"},        {inf, false, false, "inf"},
      {-inf, false, false, "-inf"},      {1e30, false, false, "1e+30"},
      {-1, false, false, "-1"},          {0, true, true, nullptr},
      {0.5, true, true, nullptr},        {86'400, true, true, nullptr},
      {86'401, true, false, "86401"},    {2'592'000, true, false, nullptr},
      {2'592'001, false, false, "2.592e+06"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    CTestReceiver receiver;
    for (bool aging : {true, false}) {
      const bool takes = aging ? c.agingTakes : c.frequencyTakes;
      try {
        if (aging) {
          receiver.setAgingThreshold(c.value);
        } else {
          receiver.setUpdateFrequency(c.value);
        }
        EXPECT_TRUE(takes) << (aging ? "aging threshold" : "update frequency") << " taken";
        EXPECT_EQ(aging ? receiver.agingThreshold() : receiver.updateFrequency(), c.value);
      } catch (const ostrix::CParamException& e) {
        EXPECT_FALSE(takes) << e.message();
        const std::string message = e.message();
        EXPECT_NE(message.find(aging ? "aging threshold" : "update frequency"), std::string::npos);
        if (c.shown) {
          EXPECT_NE(message.find(c.shown), std::string::npos) << message;
        }
        EXPECT_EQ(aging ? receiver.agingThreshold() : receiver.updateFrequency(),
                  aging ? 30.0 : 5.0);
      }
    }
  }
  EXPECT_THROW(CTestReceiver(3, nan), ostrix::CParamException);
  EXPECT_THROW(CTestReceiver(3, 30, -5), ostrix::CParamException);
}

}  // namespace
}  // namespace kavra

namespace kavra {
namespace {

// Beyond its bound a receiver refuses records of new service IDs and counts them; the records
// it keeps are refreshed as before, and a place that frees up is taken again.
TEST(CAdReceiver, KeepsAtMostItsBoundOfRecords) {
  EXPECT_EQ(CAdReceiver::kDefaultMaxRecords, 10'000);
  test::CManualClock clock;
  CTestReceiver receiver;
  receiver.setClock(clock);
  receiver.setMaxRecords(3);
  for (const char* id : {"A", "B", "C", "D", "E"}) receiver.receiveAdvertisement(makeAd(id));
  AdvertisementMap stored;
  receiver.getAdvertisements(stored);
  EXPECT_EQ(ids(stored), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(receiver.refusedRecords(), 2u);

  clock.advance(20);
  CAdvertisementRef fresh = makeAd("A");
  receiver.receiveAdvertisement(fresh);  // a kept ID is refreshed at the bound
  EXPECT_EQ(receiver.findAdvertisementByID(CSTR("A")).get(), fresh.get());
  EXPECT_EQ(receiver.refusedRecords(), 2u);
  clock.advance(15);  // B and C unheard for 35 s: aged out
  EXPECT_TRUE(receiver.ageAdvertisements());
  receiver.receiveAdvertisement(makeAd("D"));
  stored.clear();
  receiver.getAdvertisements(stored);
  EXPECT_EQ(ids(stored), (std::vector<std::string>{"A", "D"}));
}

}  // namespace
}  // namespace kavra
