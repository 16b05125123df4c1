// The service manager without daemons: events from successive receiver sets, replay, the walk,
// lookups, listener failures and re-entry, and the factories.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Advertising/CAdReceiver.h"
#include "Advertising/CAdvertisement.h"
#include "Advertising/Notification/CDNCAdReceiver.h"
#include "Ostrix/CException.h"
#include "ServiceManager/IServiceManager.h"
#include "support/CManualClock.h"
#include "support/TestRecords.h"
#include "support/CHandFedReceiver.h"

using namespace kavra;
using ostrix::CSTR;
using ostrix::CStringRef;

namespace {

// A receiver without a transport: the test decides which set it reports, and when.
class CFakeReceiver final : public IAdReceiver {
 public:
  void setScope(unsigned long scope) override { _scope = scope; }
  unsigned long scope() const override { return _scope; }
  void setUpdateFrequency(double) override {}
  double updateFrequency() const override { return kDefaultUpdateFrequency; }
  void setAgingThreshold(double) override {}
  double agingThreshold() const override { return kDefaultAgingThreshold; }
  // Kept so that a test can tell whether a factory tuned the receiver.
  void tuneInService(const CStringRef& kind) override { tunedIn.push_back(kind->getStringRef()); }
  void tuneOutService(const CStringRef&) override {}
  void startReceiving() override { _receiving = true; }
  // Empties the set without calling the listeners. A manager therefore hears nothing of a stop and
  // learns what has gone only from the next report.
  void stopReceiving(bool) override {
    _receiving = false;
    _set.clear();
  }
  bool receiving() const override { return _receiving; }
  // Registration and the first notification happen under one lock, so a report from another thread
  // comes wholly before or wholly after both. The mutex is recursive, so a listener may call back
  // into these methods on the same thread.
  void addListener(Listener& listener, bool notifyNow) override {
    std::lock_guard<std::recursive_mutex> guard(_mutex);
    _listeners.insert(&listener);
    if (notifyNow) listener.adUpdate(_set);
  }
  void removeListener(Listener& listener) override {
    std::lock_guard<std::recursive_mutex> guard(_mutex);
    _listeners.erase(&listener);
  }
  // Adds to the caller's map and does not clear it first; an entry under the same ID is
  // overwritten.
  void getAdvertisements(AdvertisementMap& out) const override {
    for (const auto& [id, ad] : _set) out[id] = ad;
  }

  // Reports `records` as the complete current set, as a transport's batch would.
  void report(const std::vector<IAdvertisementRef>& records) {
    // Held through all the callbacks, so reports from different threads reach the listeners one
    // after the other.
    std::lock_guard<std::recursive_mutex> guard(_mutex);
    _set.clear();
    // Each record is filed under its own service ID, so of two records with one ID the later
    // stays. The old set was cleared, which makes a record left out of the batch a service that
    // has gone.
    for (const auto& ad : records) _set[ad->serviceID()] = ad;
    for (Listener* listener : _listeners) {
      // An exception from one listener does not keep the set from the next. reportMap has no such
      // guard and lets it through to the test.
      try {
        listener->adUpdate(_set);
      } catch (...) {
      }
    }
  }
  // Reports a set exactly as given, keys included.
  void reportMap(const AdvertisementMap& set) {
    std::lock_guard<std::recursive_mutex> guard(_mutex);
    _set = set;
    for (Listener* listener : _listeners) listener->adUpdate(_set);
  }
  std::size_t listenerCount() const { return _listeners.size(); }

  std::vector<std::string> tunedIn;

 private:
  std::recursive_mutex _mutex;
  std::set<Listener*> _listeners;
  AdvertisementMap _set;
  unsigned long _scope = 1;
  bool _receiving = false;
};

// Two calls with the same arguments give separate instances that the manager takes for the same
// unchanged service. Tests rely on this when they report record("A") again and expect no event.
CAdvertisementRef record(const char* id, unsigned long status = 0, const char* name = "render") {
  return test::makeServiceRecord(id, "tcp://198.18.0.1:7000", status, name);
}

// The same service with every field the manager compares unchanged, as a fresh instance.
CAdvertisementRef copyOf(const CAdvertisementRef& ad) {
  // The copy is made by writing the record as XML and parsing that text, so it shares no instance
  // with the original and can be altered freely.
  return CAdvertisementRef(new CAdvertisement(ad->toXMLString(true)));
}

// Writes every event as "<event>:<id>" and keeps the records it was given.
class CRecorder : public IServiceManager::Listener {
 public:
  bool serviceAvailable(const IAdvertisementRef& ad) override {
    add("available", ad);
    // True ends a walk or replay. With stopWalkAfter at 2, the first call lowers it to 1 and
    // returns false, the second lowers it to 0 and returns true. From then on, as with the initial
    // 0, no call asks to stop.
    return stopWalkAfter > 0 && --stopWalkAfter == 0;
  }
  void serviceUnavailable(const IAdvertisementRef& ad) override { add("unavailable", ad); }
  void serviceChanged(const IAdvertisementRef& ad) override { add("changed", ad); }

  // Hands over the events and leaves the list empty, so each check sees only what came since the
  // last one. The records are not cleared, and tests may index them over the whole run.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(_mutex);
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }

  int stopWalkAfter = 0;
  std::vector<std::string> events;
  std::vector<IAdvertisementRef> records;

 private:
  void add(const char* what, const IAdvertisementRef& ad) {
    // Events may arrive on an updating thread while the test's thread registers the listener or
    // takes its events.
    std::lock_guard<std::mutex> guard(_mutex);
    events.push_back(std::string(what) + ":" + ad->serviceID()->getStringRef());
    records.push_back(ad);
  }
  std::mutex _mutex;
};

using Events = std::vector<std::string>;

class ServiceManagerTest : public ::testing::Test {
 protected:
  ServiceManagerTest() : receiver(new CFakeReceiver), manager(IServiceManager::New(receiver)) {
    manager->addListener(recorder, false);
  }
  // The recorder is the last member and so the first to be destroyed. It must be unregistered
  // before that, while the manager still exists.
  ~ServiceManagerTest() override { manager->removeListener(recorder); }

  // Must stay ahead of manager: members are initialised in the order of declaration, and the
  // manager is built from this handle.
  ostrix::TSharedRef<CFakeReceiver> receiver;
  IServiceManagerRef manager;
  CRecorder recorder;
};

TEST_F(ServiceManagerTest, ReportsEachDifferenceOnceInTheFixedOrder) {
  auto a = record("A"), b = record("B"), c = record("C");
  auto bChanged = record("B", 4);
  struct Step {
    std::vector<IAdvertisementRef> set;
    Events expected;
  };
  // Each step is compared with the set of the step before it, so their order matters. Within one
  // update the removals come first, then the arrivals, then the changes, each group in ID order
  // and not in the order of the batch.
  const std::vector<Step> steps = {
      {{b, a}, {"available:A", "available:B"}},
      {{a, bChanged}, {"changed:B"}},
      {{bChanged}, {"unavailable:A"}},
      {{a, bChanged}, {"available:A"}},
      // One update that removes A, adds C and changes B back.
      {{b, c}, {"unavailable:A", "available:C", "changed:B"}},
      {{copyOf(b), copyOf(c)}, {}},  // received again, unchanged
      {{}, {"unavailable:B", "unavailable:C"}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    receiver->report(steps[i].set);
    EXPECT_EQ(recorder.take(), steps[i].expected) << "step " << i;
    EXPECT_EQ(manager->countServices(), steps[i].set.size()) << "step " << i;
  }
}

TEST_F(ServiceManagerTest, EventsCarryTheRightRecordsAndLookupsTheNewest) {
  auto a = record("A"), b = record("B");
  receiver->report({a, b});
  auto bChanged = record("B", 4);
  receiver->report({a, bChanged});
  // Two arrivals and one change. The list is never cleared in this test, so index 2 is the change
  // of B.
  ASSERT_EQ(recorder.records.size(), 3u);
  EXPECT_EQ(recorder.records[2].get(), bChanged.get());  // serviceChanged gets the new record
  EXPECT_EQ(manager->findService(CSTR("B")).get(), bChanged.get());

  // An equal copy causes no event, yet the manager replaces the instance it holds, so a lookup
  // gives the copy.
  auto aAgain = copyOf(a);
  receiver->report({aAgain, bChanged});
  EXPECT_EQ(manager->findService(CSTR("A")).get(), aAgain.get());  // the latest instance

  receiver->report({bChanged});
  // Four and not five: the refresh with the equal copy added no record, and the removal of A added
  // one.
  ASSERT_EQ(recorder.records.size(), 4u);
  EXPECT_EQ(recorder.records[3].get(), aAgain.get());  // serviceUnavailable gets the last held
  EXPECT_FALSE(manager->findService(CSTR("A")));
  // A null ID gives an empty result and does not throw.
  EXPECT_FALSE(manager->findService(nullptr));
}

TEST_F(ServiceManagerTest, ServicesAreKnownByTheirOwnIDsWhateverTheKeys) {
  auto a = record("A"), aOther = record("A", 7), b = record("B");
  // Keys out of ID order, and one service under two keys: it counts once, the record of the
  // first key in key order.
  receiver->reportMap({{CSTR("k1"), b}, {CSTR("k2"), a}, {CSTR("k3"), aOther}});
  // The key k1 belongs to B, so events in key order would start with B. They come in the order of
  // the services' own IDs.
  EXPECT_EQ(recorder.take(), (Events{"available:A", "available:B"}));
  EXPECT_EQ(manager->findService(CSTR("A")).get(), a.get());
  EXPECT_FALSE(manager->findService(CSTR("k1")));
  // Three entries but two services, as k2 and k3 both hold A.
  EXPECT_EQ(manager->countServices(), 2u);
  // The same services under their IDs now: nothing changed.
  receiver->reportMap({{CSTR("A"), a}, {CSTR("B"), b}});
  EXPECT_EQ(recorder.take(), Events{});
  // This record of A has status 7 where the held one has 0, so A has changed. The new key plays no
  // part in it.
  receiver->reportMap({{CSTR("zz"), aOther}, {CSTR("B"), b}});
  EXPECT_EQ(recorder.take(), Events{"changed:A"});
}

TEST_F(ServiceManagerTest, FieldsOutsideTheRecordIdentityAreNoChange) {
  auto a = record("A");
  receiver->report({a});
  // Drops the arrival of A, so that the next check sees only what the altered copy causes.
  recorder.take();
  auto other = copyOf(a);
  other->setScope(2);
  other->setServiceNetProtocolInfo(CSTR("ipv6"));
  other->setVersion(1, 0);
  other->setRepeatFlag(true);
  receiver->report({other});
  EXPECT_EQ(recorder.take(), Events{});

  // Every compared field, one at a time, is a change.
  using Change = void (*)(CAdvertisement&);
  const std::vector<Change> changes = {
      [](CAdvertisement& r) { r.setServiceName(CSTR("other")); },
      [](CAdvertisement& r) { r.setServiceKind(CSTR("kavra.other")); },
      [](CAdvertisement& r) { r.setServiceDescription(CSTR("other")); },
      [](CAdvertisement& r) { r.setServiceHost(CSTR("elsewhere")); },
      [](CAdvertisement& r) { r.setServiceData(CSTR("payload")); },
      [](CAdvertisement& r) { r.setServiceSessionID(CSTR("s2")); },
      [](CAdvertisement& r) { r.setServiceStatus(8); },
      [](CAdvertisement& r) { r.setServiceAddress(CURLRef(new CURL("tcp://198.18.0.2:7000"))); },
      [](CAdvertisement& r) { r.setServiceSingleUserMode(true); },
      [](CAdvertisement& r) { r.setServiceSingleUserID(501); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Every round starts from a fresh copy of a, so exactly one field differs from the held
    // record.
    auto changed = copyOf(a);
    changes[i](*changed);
    receiver->report({changed});
    EXPECT_EQ(recorder.take(), Events{"changed:A"}) << "change " << i;
    // Puts the original back as the held record; otherwise the next round would differ from it in
    // two fields. The way back has to count as a change too.
    receiver->report({a});
    EXPECT_EQ(recorder.take(), Events{"changed:A"}) << "change back " << i;
  }
}

TEST_F(ServiceManagerTest, ReplayTellsANewListenerEachKnownServiceOnce) {
  receiver->report({record("A"), record("B")});
  CRecorder late;
  // The services were reported before this listener existed, so only the replay can tell it of
  // them. The events come during this call, in ID order.
  manager->addListener(late, true);
  EXPECT_EQ(late.take(), (Events{"available:A", "available:B"}));
  receiver->report({record("A"), record("B"), record("C")});
  EXPECT_EQ(late.take(), Events{"available:C"});

  CRecorder quiet;
  manager->addListener(quiet, false);
  EXPECT_EQ(quiet.take(), Events{});
  manager->addListener(quiet, false);  // twice keeps one entry
  receiver->report({record("A"), record("B")});
  // A listener entered twice would have been told of C twice.
  EXPECT_EQ(quiet.take(), Events{"unavailable:C"});
  EXPECT_EQ(late.take(), Events{"unavailable:C"});
  manager->removeListener(late);
  manager->removeListener(quiet);
  manager->removeListener(quiet);  // unknown now: ignored
  receiver->report({record("A")});
  EXPECT_EQ(late.take(), Events{});
  EXPECT_EQ(quiet.take(), Events{});
}

TEST_F(ServiceManagerTest, ReplayRacingUpdatesNeitherLosesNorRepeats) {
  // Services arrive one per update on another thread while listeners register with replay.
  constexpr int kServices = 300;
  // The records are built before the thread starts, so the updates follow each other quickly while
  // the listeners register.
  std::vector<IAdvertisementRef> all;
  for (int i = 0; i < kServices; ++i) {
    all.push_back(record(("S" + std::to_string(1000 + i)).c_str()));
  }
  std::thread updater([&] {
    std::vector<IAdvertisementRef> set;
    for (const auto& ad : all) {
      set.push_back(ad);
      // The set grows by one each time: the first report holds one service, the last all 300.
      receiver->report(set);
    }
  });
  // The manager keeps hold of each listener it was given, so a recorder must not move. The
  // pointers keep each one in place while the vector grows.
  std::vector<std::unique_ptr<CRecorder>> listeners;
  for (int i = 0; i < 20; ++i) {
    listeners.push_back(std::make_unique<CRecorder>());
    // A listener that joins when 100 services are known must get 100 events from the replay and
    // 200 from later updates. A gap between the two would lose a service, an overlap would report
    // one twice.
    manager->addListener(*listeners.back(), true);
    std::this_thread::yield();
  }
  // After the join no more updates can come, so each recorder holds its final list.
  updater.join();
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    std::map<std::string, int> seen;
    for (const auto& event : listeners[i]->take()) ++seen[event];
    // Events are counted by their text, so 300 different ones means none was lost. An event other
    // than an arrival would add a further entry.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kServices)) << "listener " << i;
    for (const auto& [event, count] : seen) {
      EXPECT_EQ(count, 1) << "listener " << i << " " << event;
    }
    manager->removeListener(*listeners[i]);
  }
}

TEST_F(ServiceManagerTest, WalkOffersEveryServiceUntilTheListenerStops) {
  CRecorder walker;
  // False means that the walk was not stopped by the listener, which holds for a walk over nothing
  // as well. The walker is not registered; it is only called during the walk.
  EXPECT_FALSE(manager->forEachService(walker));
  EXPECT_EQ(walker.take(), Events{});

  receiver->report({record("C"), record("A"), record("B")});
  EXPECT_FALSE(manager->forEachService(walker));
  EXPECT_EQ(walker.take(), (Events{"available:A", "available:B", "available:C"}));
  walker.stopWalkAfter = 1;
  EXPECT_TRUE(manager->forEachService(walker));
  EXPECT_EQ(walker.take(), Events{"available:A"});

  // A replay ended early registers the listener all the same.
  walker.stopWalkAfter = 2;
  manager->addListener(walker, true);
  EXPECT_EQ(walker.take(), (Events{"available:A", "available:B"}));
  // C is reported as gone although the replay ended before it was offered. A listener that cuts
  // its replay short must expect events for services it was never told of.
  receiver->report({record("A")});
  EXPECT_EQ(walker.take(), (Events{"unavailable:B", "unavailable:C"}));
  manager->removeListener(walker);
}

// Throws from every callback.
class CThrower : public IServiceManager::Listener {
 public:
  bool serviceAvailable(const IAdvertisementRef&) override { throw ostrix::CParamException("x"); }
  void serviceUnavailable(const IAdvertisementRef&) override { throw std::runtime_error("y"); }
  // Neither a standard exception nor one of the library's own, so only a handler for everything
  // catches it.
  void serviceChanged(const IAdvertisementRef&) override { throw 42; }
};

TEST_F(ServiceManagerTest, AFailingListenerCostsNoOtherListenerAnEvent) {
  CThrower thrower;
  manager->addListener(thrower, false);
  receiver->report({record("A"), record("B")});
  // Makes the thrower fail in all three callbacks: A is gone, C is new, and B changes its status
  // from 0 to 1. An exception that ended the update early would leave events missing from the
  // recorder's list.
  receiver->report({record("B", 1), record("C")});
  EXPECT_EQ(recorder.take(),
            (Events{"available:A", "available:B", "unavailable:A", "available:C", "changed:B"}));
  manager->removeListener(thrower);
}

TEST_F(ServiceManagerTest, AListenerThatFailsItsReplayIsNotRegistered) {
  receiver->report({record("A")});
  CThrower thrower;
  // A failure in the replay reaches the caller, unlike one during an update. As the thrower is
  // then not registered, it may go out of scope without being removed.
  EXPECT_THROW(manager->addListener(thrower, true), ostrix::CParamException);
  // Not registered: an update that would throw from it goes through quietly.
  receiver->report({record("B")});
  EXPECT_EQ(recorder.take(), (Events{"available:A", "unavailable:A", "available:B"}));
}

// Removes a listener (itself unless told another) from inside its first callback.
class CRemover : public IServiceManager::Listener {
 public:
  explicit CRemover(IServiceManager& manager) : _manager(manager) {}
  bool serviceAvailable(const IAdvertisementRef&) override {
    ++calls;
    // With a victim set, the remover itself stays registered, and each further arrival asks for
    // the same removal again. That is harmless, since removing an unknown listener is ignored.
    _manager.removeListener(victim ? *victim : *this);
    return false;
  }
  void serviceUnavailable(const IAdvertisementRef&) override { ++calls; }
  void serviceChanged(const IAdvertisementRef&) override { ++calls; }
  int calls = 0;
  IServiceManager::Listener* victim = nullptr;

 private:
  IServiceManager& _manager;
};

TEST_F(ServiceManagerTest, ACallbackMayRemoveListenersOfTheSameManager) {
  CRemover self(*manager);
  manager->addListener(self, false);
  receiver->report({record("A"), record("B")});
  EXPECT_EQ(self.calls, 1);  // removed itself during A; not called for B

  // Listeners are called in address order: the remover, placed first, removes the victim
  // before the victim's turn in the very same event.
  struct Pair {
    CRemover remover;
    // Members declared one after the other have rising addresses, so this one is called before the
    // victim. Swapping the two would turn the test around.
    CRecorder victim;
  } pair{CRemover(*manager), {}};
  pair.remover.victim = &pair.victim;
  // std::less orders any two pointers, which the plain comparison does not promise for separate
  // objects.
  ASSERT_TRUE(std::less<const void*>()(&pair.remover, &pair.victim));
  // The victim is added first, so a manager that called listeners in the order of addition would
  // reach it before its removal.
  manager->addListener(pair.victim, false);
  manager->addListener(pair.remover, false);
  // A and B are known already, so C is the first event. The remover gets it first and takes the
  // victim out before the victim's turn.
  receiver->report({record("A"), record("B"), record("C"), record("D")});
  EXPECT_EQ(pair.victim.take(), Events{});
  receiver->report({record("A"), record("B"), record("E")});
  EXPECT_EQ(pair.victim.take(), Events{});
  // The first report brings C and D, two calls. The second takes C and D away and adds E, three
  // calls.
  EXPECT_EQ(pair.remover.calls, 2 + 3);
  EXPECT_EQ(recorder.take().size(), 2u + 2u + 3u);  // A B | C D | unavailable C D, available E
  manager->removeListener(pair.remover);
}

// Looks the manager up from inside its callbacks.
class CLookup : public IServiceManager::Listener {
 public:
  explicit CLookup(IServiceManager& manager) : _manager(manager) {}
  bool serviceAvailable(const IAdvertisementRef& ad) override {
    // These calls re-enter the manager while it is delivering an event. Delivery must therefore
    // hold no lock that they would wait for on the same thread.
    found = _manager.findService(ad->serviceID());
    count = _manager.countServices();
    CRecorder walker;
    _manager.forEachService(walker);
    walked = walker.take().size();
    return false;
  }
  void serviceUnavailable(const IAdvertisementRef&) override {}
  void serviceChanged(const IAdvertisementRef&) override {}
  // Overwritten by every arrival, as are the two numbers below, so after an update they show what
  // the last event saw.
  IAdvertisementRef found;
  unsigned count = 0;
  std::size_t walked = 0;

 private:
  IServiceManager& _manager;
};

TEST_F(ServiceManagerTest, CallbacksSeeTheManagerAfterTheUpdate) {
  CLookup lookup(*manager);
  manager->addListener(lookup, false);
  auto a = record("A"), b = record("B");
  receiver->report({a, b});
  EXPECT_EQ(lookup.found.get(), b.get());  // the last event, B, finds B's new record
  EXPECT_EQ(lookup.count, 2u);
  EXPECT_EQ(lookup.walked, 2u);
  manager->removeListener(lookup);
}

TEST_F(ServiceManagerTest, StoppingKeepsTheServicesUntilTheNextUpdate) {
  manager->startListening();
  EXPECT_TRUE(receiver->receiving());
  receiver->report({record("A"), record("B")});
  recorder.take();
  // The receiver empties its own set here, but the manager goes on holding A and B.
  manager->stopListening();
  EXPECT_FALSE(receiver->receiving());
  EXPECT_EQ(manager->countServices(), 2u);
  EXPECT_EQ(recorder.take(), Events{});
  manager->startListening();
  // Compared with the services held since before the stop: A is missing and is reported as gone,
  // while B is the same and causes no event.
  receiver->report({record("B")});
  EXPECT_EQ(recorder.take(), Events{"unavailable:A"});
}

TEST(ServiceManagerFactory, RegistersWithItsReceiverForItsWholeLife) {
  ostrix::TSharedRef<CFakeReceiver> receiver(new CFakeReceiver);
  {
    IServiceManagerRef manager = IServiceManager::New(receiver);
    EXPECT_EQ(receiver->listenerCount(), 1u);
    EXPECT_EQ(manager->adReceiver().get(), receiver.get());
    EXPECT_TRUE(receiver->tunedIn.empty());  // this factory does not tune
    EXPECT_FALSE(receiver->receiving());     // nor start
  }
  // The inner scope has released the only handle to the manager, and its end must have taken it
  // off the receiver's list.
  EXPECT_EQ(receiver->listenerCount(), 0u);
  receiver->report({record("A")});  // would reach a freed manager if it had stayed registered
}

TEST(ServiceManagerFactory, BuildsItsOwnReceiverOfTheKindWithoutStartingIt) {
  // The local-notification receiver touches no bus until it starts.
  IServiceManagerRef manager =
      IServiceManager::New(IAdvertisement::kDNCAdKind, 3, CSTR("kavra."),
                           IAdReceiver::kDefaultUpdateFrequency,
                           IAdReceiver::kDefaultAgingThreshold);
  // The cast gives an empty handle for a receiver of another type, so this checks which type the
  // factory chose.
  ASSERT_TRUE(manager->adReceiver().dynamicCast<CDNCAdReceiver>());
  EXPECT_FALSE(manager->adReceiver()->receiving());
  EXPECT_EQ(manager->countServices(), 0u);
  try {
    IServiceManager::New(IAdvertisement::kDNCAdKind, 3, CSTR(""), 5.0, 30.0);
    // Reached only if nothing was thrown. FAIL records the failure and returns from the test, so
    // the handler below does not hide it.
    FAIL() << "no exception";
  } catch (const ostrix::CParamException& e) {
    EXPECT_STREQ(e.what(), "received empty string for serviceKind");
  }
}

TEST(ServiceManagerFactory, RefusesWhatCannotGiveAWorkingManager) {
  try {
    IServiceManager::New(IAdReceiverRef());
    FAIL() << "no exception";
  } catch (const ostrix::CNullPointerException& e) {
    EXPECT_STREQ(e.what(), "Error: receiver is null!");
  }
  try {
    // The message checked below names the advertisement kind, so it is the 9 that gets refused and
    // not the null service kind passed with it.
    IServiceManager::New(static_cast<IAdvertisement::AdvertisementKind>(9), 3, nullptr,
                         IAdReceiver::kDefaultUpdateFrequency,
                         IAdReceiver::kDefaultAgingThreshold);
    FAIL() << "no exception";
  } catch (const ostrix::CParamException& e) {
    EXPECT_STREQ(e.what(), "no advertisement receiver exists for advertisement kind 9");
  }
}

// The real receiver base, fed by hand as a transport would feed it.
using test::CHandFedReceiver;

TEST(ServiceManagerOnReceiverBase, TurnsTheReceiversSetsIntoEvents) {
  test::CManualClock clock;
  ostrix::TSharedRef<CHandFedReceiver> receiver(new CHandFedReceiver(kAdScopeLocal | kAdScopeNetwork, 30.0, 0.0));
  // Set before the first insertion, so the test alone moves the time by which records age. The
  // clock is declared ahead of the receiver and so outlives the receiver's handle here.
  receiver->setClock(clock);
  IServiceManagerRef manager = IServiceManager::New(receiver);
  CRecorder recorder;
  manager->addListener(recorder, false);

  auto a = record("A"), b = record("B");
  // Inserting alone tells the listeners nothing; the set goes out with updateListeners(). B goes
  // in first, yet the events come in ID order.
  receiver->insertAdvertisement(b);
  receiver->insertAdvertisement(a);
  receiver->updateListeners();
  EXPECT_EQ(recorder.take(), (Events{"available:A", "available:B"}));
  EXPECT_EQ(manager->findService(CSTR("A")).get(), a.get());  // the receiver's instance

  receiver->insertAdvertisement(a);  // heard again: refreshed, not changed
  receiver->updateListeners();
  EXPECT_EQ(recorder.take(), Events{});

  clock.advance(20);
  // Only A is heard again after these 20 s, so B still counts from the start.
  receiver->insertAdvertisement(record("A", 2));
  receiver->updateListeners();
  EXPECT_EQ(recorder.take(), Events{"changed:A"});

  receiver->removeAdvertisement(CSTR("A"));
  receiver->updateListeners();
  EXPECT_EQ(recorder.take(), Events{"unavailable:A"});

  clock.advance(11);  // B last heard 31 s ago
  // B has now been silent for 20 + 11 = 31 s, past the 30.0 given to the receiver. Ageing takes it
  // out of the set, and the update below makes that an event.
  EXPECT_TRUE(receiver->ageAdvertisements());
  receiver->updateListeners();
  EXPECT_EQ(recorder.take(), Events{"unavailable:B"});
  EXPECT_EQ(manager->countServices(), 0u);
  manager->removeListener(recorder);
}

}  // namespace
