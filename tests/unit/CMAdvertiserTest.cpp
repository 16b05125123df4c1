// The multicast advertiser on an in-memory datagram sender and in-process notifications: full,
// repeat and removal datagrams, countdowns, time-to-live, the size limit, force updates and the
// factory. No socket, no daemon.
#include <gtest/gtest.h>

#include <limits>

#include <string>
#include <vector>

#include "Advertising/CAdvertisement.h"
#include "Advertising/Multicast/CMAdvertiser.h"
#include "Advertising/Multicast/CMulticastStrings.h"
#include "support/CFakeDatagramSender.h"
#include "support/CFakeNotifications.h"
#include "Ostrix/CException.h"
#include "support/TestRecords.h"

namespace kavra {
namespace {

using ostrix::CSTR;
using ostrix::CStringRef;
using test::CFakeDatagramSender;
using test::CFakeNotifications;

// Scope 0 leaves the record without a scope of its own, so the scope that shows up in a datagram
// is the advertiser's. Tests also pass a fresh record with the same ID to replace or remove a
// stored one: the match is by service ID, not by object.
CAdvertisementRef makeAd(const char* id, const char* name = "service") {
  return test::makeRecord(id, {.name = name, .scope = 0});
}

// One datagram as a receiver reads it.
struct Datagram {
  std::string id;
  char what;  // 'F' full, 'R' repeat, 'D' removal
  unsigned long scope;
  std::string name;
};

// The removal flag is looked at before the repeat flag, so a record carrying both would count as
// 'D'. A missing ID or name becomes an empty string, which is what the name of a repeat or removal
// record comes out as.
Datagram parse(const std::string& bytes) {
  EXPECT_EQ(bytes.find("<?xml"), std::string::npos) << "datagrams carry no XML declaration";
  CAdvertisement ad(CSTR(bytes));
  Datagram d;
  d.id = ad.serviceID() ? ad.serviceID()->getStringRef() : "";
  d.what = ad.removalFlag() ? 'D' : ad.repeatFlag() ? 'R' : 'F';
  d.scope = ad.scope();
  d.name = ad.serviceName() ? ad.serviceName()->getStringRef() : "";
  return d;
}

// "A:F B:R" for the datagrams sent since the last call.
std::string sent(CFakeDatagramSender& sender) {
  std::string out;
  // Taking the datagrams also empties the sender, so each call reports just what was sent since
  // the one before. A test that wants to ignore earlier traffic calls take() and drops the result.
  for (const std::string& bytes : sender.take()) {
    const Datagram d = parse(bytes);
    if (!out.empty()) out += ' ';
    out += d.id + ':' + d.what;
  }
  return out;
}

// The tests drive passes by hand with runPass() or through startAdvertising(). The fake sender and
// the fake notification bus then show what went out.
class MulticastAdvertiser : public ::testing::Test {
 protected:
  // The notification fake is one instance for the whole process. Posts or registrations left by
  // another test would otherwise be counted here.
  void SetUp() override { CFakeNotifications::instance().reset(); }
  void TearDown() override { CFakeNotifications::instance().reset(); }

  // An hour between broadcasts keeps the advertiser's own thread from adding a pass in the middle
  // of a test, so the exact datagram lists below stay predictable.
  ostrix::TSharedRef<CMAdvertiser> make(unsigned long scope = 3, double interval = 3600) {
    return ostrix::TSharedRef<CMAdvertiser>(
        new CMAdvertiser(scope, interval, IDatagramSenderRef(sender.get()),
                         CFakeNotifications::functions()));
  }

  ostrix::TSharedRef<CFakeDatagramSender> sender{new CFakeDatagramSender};
};

TEST_F(MulticastAdvertiser, StartsStoppedWithRatioOne) {
  auto advertiser = make();
  EXPECT_EQ(advertiser->repeatRatio(), 1);
  EXPECT_FALSE(advertiser->advertising());
  EXPECT_EQ(advertiser->scope(), 3u);
  EXPECT_EQ(advertiser->broadcastInterval(), 3600.0);
  advertiser->stopAdvertising();  // never started: nothing is sent or posted
  EXPECT_EQ(sent(*sender), "");
  EXPECT_TRUE(CFakeNotifications::instance().takePosted().empty());
}

TEST_F(MulticastAdvertiser, RepeatRatioSetsHowManyRepeatsFollowAFullRecord) {
  struct Case { int ratio; std::vector<std::string> passes; };
  // A ratio of n gives a cycle of n + 1 passes: one full, then n repeats. With 2 that is F, R, R
  // and F again at the fourth pass; with 0 every pass is full. B is added before A, yet A is
  // expected first: records go out in the order of their IDs.
  const Case cases[] = {
      {1, {"A:F B:F", "A:R B:R", "A:F B:F", "A:R B:R"}},
      {0, {"A:F B:F", "A:F B:F", "A:F B:F"}},
      {2, {"A:F B:F", "A:R B:R", "A:R B:R", "A:F B:F"}},
  };
  for (const Case& c : cases) {
    auto advertiser = make();
    advertiser->setRepeatRatio(c.ratio);
    advertiser->addAdvertisement(makeAd("B"));
    advertiser->addAdvertisement(makeAd("A"));
    // The sender is shared by the advertisers of all three cases, so this also shows that the
    // previous one, which was never started, sent no removal records when it was destroyed.
    EXPECT_EQ(sent(*sender), "") << "nothing is sent when a record is added";
    for (const std::string& expected : c.passes) {
      advertiser->runPass();
      EXPECT_EQ(sent(*sender), expected) << "ratio " << c.ratio;
    }
  }
}

TEST_F(MulticastAdvertiser, EveryBroadcastEndsWithAForceNotification) {
  auto advertiser = make();
  advertiser->addAdvertisement(makeAd("A"));
  advertiser->runPass();
  const auto posted = CFakeNotifications::instance().takePosted();
  // Two things are fixed here: the post comes once per broadcast, and its name is spelled out as a
  // literal, so a changed name fails the test.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].name, "TessarkForceAdUpdateNotification");
  EXPECT_EQ(posted[0].sender, CMulticastStrings::kMulticastAdvertiserID->getStringRef());
  // The suffix is 27 characters long. Only this tail is spelled out; what precedes it is covered
  // by the comparison with the constant above.
  EXPECT_EQ(posted[0].sender.substr(posted[0].sender.size() - 27), ".kavra.multicast.advertiser");

  // A failing send ends the broadcast: no notification.
  sender->setFailing(true);
  // A pass run directly lets the sender's exception through to its caller, unlike the answer to a
  // force request, which swallows it.
  EXPECT_THROW(advertiser->runPass(), ostrix::CException);
  EXPECT_TRUE(CFakeNotifications::instance().takePosted().empty());
}

// With ratio 1 a full broadcast was due after the repeats anyway, so the full answer alone proves
// little. The pass after it is the real check: it sends repeats, as it would right after a full
// broadcast. Had the countdowns not been restarted, it would not fit the sequence F, R, F, R.
TEST_F(MulticastAdvertiser, ForceUpdateSendsEverythingInFullAndRestartsTheCountdowns) {
  auto advertiser = make();
  advertiser->addAdvertisement(makeAd("A"));
  advertiser->addAdvertisement(makeAd("B"));
  advertiser->startAdvertising();
  EXPECT_EQ(sent(*sender), "A:F B:F");
  advertiser->runPass();
  EXPECT_EQ(sent(*sender), "A:R B:R");
  // Drops the advertiser's own posts, so that the delivery below carries just the injected
  // request, which names a receiver as its sender.
  CFakeNotifications::instance().takePosted();
  CFakeNotifications::instance().inject(
      CMulticastStrings::kKavraForceAdUpdateNotification->getStringRef(),
      CMulticastStrings::kMulticastReceiverID->getStringRef(), nullptr);
  CFakeNotifications::instance().deliver();
  EXPECT_EQ(sent(*sender), "A:F B:F");
  advertiser->runPass();
  EXPECT_EQ(sent(*sender), "A:R B:R");

  sender->setFailing(true);  // failures of the answer are dropped
  EXPECT_NO_THROW(advertiser->forceUpdate());
  // The advertiser is still started, and its destructor sends removal records at the end of the
  // test, so the sender has to work again by then.
  sender->setFailing(false);
}

TEST_F(MulticastAdvertiser, ReplaceSendsInFullAtTheNextPassEvenWhenARepeatWasDue) {
  auto advertiser = make();
  advertiser->addAdvertisement(makeAd("A", "first"));
  advertiser->runPass();
  sender->take();
  // One full pass at ratio 1 makes a repeat due next. A repeat would leave receivers with the old
  // content, so replacing has to reset the countdown of that record.
  advertiser->replaceAdvertisement(makeAd("A", "second"));
  advertiser->replaceAdvertisement(makeAd("C"));  // not stored before: stored now
  advertiser->runPass();
  const auto datagrams = sender->take();
  // Stops the test here if the count is wrong, since both elements are indexed below. A comes
  // before C by ID.
  ASSERT_EQ(datagrams.size(), 2u);
  const Datagram a = parse(datagrams[0]);
  EXPECT_EQ(a.what, 'F');
  EXPECT_EQ(a.name, "second");
  EXPECT_EQ(parse(datagrams[1]).id, "C");
}

TEST_F(MulticastAdvertiser, KeepsAPrivateCopyWithItsOwnScope) {
  // Three scopes are kept apart: the caller's record says 1, the advertiser 2, and the datagram
  // must say 2 while the caller's record still says 1.
  auto advertiser = make(2);
  CAdvertisementRef mine = makeAd("A", "before");
  mine->setScope(1);
  advertiser->addAdvertisement(mine);
  mine->setServiceName(CSTR("after"));  // the caller's record is the caller's
  advertiser->runPass();
  auto datagrams = sender->take();
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_EQ(parse(datagrams[0]).name, "before");
  EXPECT_EQ(parse(datagrams[0]).scope, 2u);
  EXPECT_EQ(mine->scope(), 1u);

  advertiser->setScope(3);  // stored copies carry the new scope at their next full send
  advertiser->startAdvertising();
  datagrams = sender->take();
  ASSERT_EQ(datagrams.size(), 1u);
  // This also shows that starting sent a full record although a repeat was due after the earlier
  // pass: a repeat carries no scope and would read as 0.
  EXPECT_EQ(parse(datagrams[0]).scope, 3u);
}

TEST_F(MulticastAdvertiser, RemovalSendsOneRemovalRecordForAKnownIDOnly) {
  auto advertiser = make();
  advertiser->addAdvertisement(makeAd("A"));
  advertiser->addAdvertisement(makeAd("B"));
  // An ID that is not stored and a null reference are both ignored without an exception, and no
  // removal record goes out for them.
  advertiser->removeAdvertisement(makeAd("unknown"));
  advertiser->removeAdvertisement(IAdvertisementRef());
  EXPECT_EQ(sent(*sender), "");
  advertiser->removeAdvertisement(makeAd("A"));  // not advertising: sent all the same
  const auto datagrams = sender->take();
  ASSERT_EQ(datagrams.size(), 1u);
  // The removal record is the ID and the flag, nothing else.
  CAdvertisement removal(CSTR(datagrams[0]));
  EXPECT_TRUE(removal.removalFlag());
  EXPECT_FALSE(removal.repeatFlag());
  EXPECT_EQ(removal.serviceID()->getStringRef(), "A");
  EXPECT_TRUE(removal.serviceName().isNull());
  EXPECT_EQ(removal.scope(), 0u);
  // B has not been broadcast before, so its first record is a full one; A is gone from the store
  // and does not appear.
  advertiser->runPass();
  EXPECT_EQ(sent(*sender), "B:F");
  advertiser->removeAllAdvertisements();
  EXPECT_EQ(sent(*sender), "B:D");
  advertiser->runPass();
  EXPECT_EQ(sent(*sender), "");
}

TEST_F(MulticastAdvertiser, RepeatRecordsCarryOnlyTheIDAndTheFlag) {
  auto advertiser = make();
  advertiser->addAdvertisement(makeAd("A"));
  // The first pass is full; it is needed to make the repeat due that the second pass sends.
  advertiser->runPass();
  sender->take();
  advertiser->runPass();
  const auto datagrams = sender->take();
  ASSERT_EQ(datagrams.size(), 1u);
  CAdvertisement repeat(CSTR(datagrams[0]));
  EXPECT_TRUE(repeat.repeatFlag());
  EXPECT_FALSE(repeat.removalFlag());
  EXPECT_EQ(repeat.serviceID()->getStringRef(), "A");
  EXPECT_TRUE(repeat.serviceKind().isNull());
}

TEST_F(MulticastAdvertiser, TimeToLiveFollowsTheNetworkBitOfTheScope) {
  struct Case { unsigned long scope; int ttl; };
  // The network bit is 2. Scope 1 (binary 01) lacks it and gets 0, which keeps datagrams on this
  // machine; 2 (10) and 3 (11) have it and get 1. The value is set by the constructor, before any
  // broadcast.
  for (const Case c : {Case{1, 0}, Case{2, 1}, Case{3, 1}}) {
    auto advertiser = make(c.scope);
    EXPECT_EQ(sender->ttl(), c.ttl) << "scope " << c.scope;
  }
  auto advertiser = make(3);
  // A scope change reaches the sender at once, without waiting for a pass.
  advertiser->setScope(1);
  EXPECT_EQ(sender->ttl(), 0);
  EXPECT_EQ(advertiser->scope(), 1u);
  advertiser->setScope(2);
  EXPECT_EQ(sender->ttl(), 1);
}

// A record whose datagram would be longer than receivers read can never be received: refused,
// with its size and the limit; one that fits exactly is taken.
TEST_F(MulticastAdvertiser, RefusesRecordsWhoseDatagramExceedsWhatReceiversRead) {
  auto advertiser = make();
  // The datagram of a record with one byte of data, as the advertiser will write it.
  CAdvertisementRef ad = makeAd("A");
  ad->setServiceData(CSTR("x"));
  CAdvertisementRef probe(new CAdvertisement(ad->toXMLString(true)));
  // The advertiser stamps its own scope on its copy, which changes the length of the XML. The
  // probe must do the same or its size would be off.
  probe->setScope(advertiser->scope());
  const std::size_t base = probe->toXMLString(false)->getUTF8Length();
  // The sizes are unsigned: a base above the limit would make the subtraction below wrap around to
  // a huge number.
  ASSERT_LT(base, CMAdvertiser::kMaxDatagramSize);
  // The base already counts one byte of data, hence the + 1. With a base of 200, for example, 1400
  // - 200 + 1 = 1201 bytes of data fit: 199 bytes of markup plus 1201 make exactly 1400.
  const std::size_t fitting = CMAdvertiser::kMaxDatagramSize - base + 1;  // bytes of data

  ad->setServiceData(CSTR(std::string(fitting, 'x')));
  EXPECT_NO_THROW(advertiser->addAdvertisement(ad));
  advertiser->runPass();
  const auto datagrams = sender->take();
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_EQ(datagrams[0].size(), CMAdvertiser::kMaxDatagramSize);

  ad->setServiceData(CSTR(std::string(fitting + 1, 'x')));
  for (bool replace : {false, true}) {
    // Both IDs are one character long, so the record is 1401 bytes either way. "B" is new and
    // tests adding; "A" is stored and tests replacing, which must leave the stored record intact.
    ad->setServiceID(CSTR(replace ? "A" : "B"));
    try {
      if (replace) {
        advertiser->replaceAdvertisement(ad);
      } else {
        advertiser->addAdvertisement(ad);
      }
      FAIL() << "an oversized record was taken";
    } catch (const ostrix::CParamException& e) {
      EXPECT_NE(e.message().find("1401 bytes"), std::string::npos) << e.message();
      EXPECT_NE(e.message().find("1400"), std::string::npos) << e.message();
    }
  }
  advertiser->startAdvertising();  // the record that fits is still the one stored
  const auto after = sender->take();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].size(), CMAdvertiser::kMaxDatagramSize);
}

TEST_F(MulticastAdvertiser, RefusesIntervalsThatAreNotPositive) {
  EXPECT_THROW(make(3, 0), ostrix::CParamException);
  EXPECT_THROW(make(3, -1), ostrix::CParamException);
  // NaN compares false with everything, so a plain check for "not above zero" written as a
  // comparison with <= would let it through. Infinity is positive and needs an upper bound.
  EXPECT_THROW(make(3, std::numeric_limits<double>::quiet_NaN()), ostrix::CParamException);
  EXPECT_THROW(make(3, std::numeric_limits<double>::infinity()), ostrix::CParamException);
  auto advertiser = make(3, 2);
  EXPECT_THROW(advertiser->setBroadcastInterval(0), ostrix::CParamException);
  try {
    advertiser->setBroadcastInterval(1e30);
    // Records the failure without leaving the test, so the checks below still run and show whether
    // the refused value was stored.
    ADD_FAILURE() << "an interval beyond a day was taken";
  } catch (const ostrix::CParamException& e) {
    EXPECT_NE(e.message().find("1e+30"), std::string::npos) << e.message();
  }
  // A refused interval leaves the previous one in force.
  EXPECT_EQ(advertiser->broadcastInterval(), 2.0);
  advertiser->setBroadcastInterval(0.5);
  EXPECT_EQ(advertiser->broadcastInterval(), 0.5);
}

// Starting broadcasts before it returns (the thread takes over at the next interval);
// stopping sends one removal per record, keeps the records, and the next pass sends them in
// full again.
TEST_F(MulticastAdvertiser, StartBroadcastsStopWithdrawsAndKeepsTheRecords) {
  auto advertiser = make(3, 3600);
  advertiser->addAdvertisement(makeAd("A"));
  advertiser->addAdvertisement(makeAd("B"));
  advertiser->startAdvertising();
  EXPECT_TRUE(advertiser->advertising());
  EXPECT_EQ(sent(*sender), "A:F B:F");
  EXPECT_EQ(CFakeNotifications::instance().registrations(advertiser.get()), 1u);
  advertiser->startAdvertising();  // again: still one registration
  EXPECT_EQ(CFakeNotifications::instance().registrations(advertiser.get()), 1u);

  // A starting receiver of this machine asks for everything.
  CFakeNotifications::instance().takePosted();
  CFakeNotifications::instance().deliver();  // nothing queued yet
  // Goes through the same function table the advertiser was given, with a receiver as the sender.
  // The exact match below also shows that the second start broadcast nothing, as its datagrams
  // would still be waiting in the sender.
  CFakeNotifications::functions().send(CMulticastStrings::kKavraForceAdUpdateNotification,
                                       CMulticastStrings::kMulticastReceiverID, nullptr);
  CFakeNotifications::instance().deliver();
  EXPECT_EQ(sent(*sender), "A:F B:F");

  advertiser->stopAdvertising();
  EXPECT_FALSE(advertiser->advertising());
  EXPECT_EQ(sent(*sender), "A:D B:D");
  EXPECT_EQ(CFakeNotifications::instance().registrations(advertiser.get()), 0u);
  // A second stop finds nothing to withdraw, so receivers do not get the removals twice.
  advertiser->stopAdvertising();
  EXPECT_EQ(sent(*sender), "");

  // After a stop, the next pass sends every record in full, not a repeat.
  advertiser->runPass();
  EXPECT_EQ(sent(*sender), "A:F B:F");
}

// Destroying a started advertiser whose thread sleeps a long interval returns without waiting
// it out (a test that would otherwise hang for an hour), after the removal records.
TEST_F(MulticastAdvertiser, DestructionDoesNotWaitOutTheInterval) {
  // Keeps the address as a key for looking up registrations after the object is gone; it is
  // compared, not dereferenced.
  void* observer = nullptr;
  {
    auto advertiser = make(3, 3600);
    observer = advertiser.get();
    advertiser->addAdvertisement(makeAd("A"));
    advertiser->startAdvertising();
    ASSERT_TRUE(sender->waitFor(1));
    // Clears the first broadcast, so what is found after the block comes from the destructor
    // alone.
    sender->take();
    EXPECT_EQ(CFakeNotifications::instance().registrations(observer), 1u);
  }
  EXPECT_EQ(sent(*sender), "A:D");
  EXPECT_EQ(CFakeNotifications::instance().registrations(observer), 0u);
}

// --- Factory --------------------------------------------------------------------------------

class CFakeTransportAdvertiser : public CAdvertiser {
 public:
  explicit CFakeTransportAdvertiser(unsigned long scope)
      : CAdvertiser(scope, 1.0, Carrier{"nothing", 1000, false, false}) {}
  // Advertising ends here and not in a base destructor, because once this destructor is done
  // virtual calls no longer reach this class's publish and withdraw.
  ~CFakeTransportAdvertiser() override { endAdvertising(); }

 protected:
  void publish(Record&) override {}
  void withdraw(Record&) override {}
};

IAdvertiserRef makeFake(unsigned long scope) {
  return IAdvertiserRef(new CFakeTransportAdvertiser(scope));
}

TEST(CAdvertiser, FactoryDispatchesByKind) {
  // A number that is no known kind yields a null reference. A known kind whose transport is not
  // registered throws instead, as the end of this test checks.
  EXPECT_TRUE(IAdvertiser::New(static_cast<IAdvertisement::AdvertisementKind>(9), 3, 2.0,
                               0xE22D2D2D, 1334)
                  .isNull());

  // The table of transports is shared by the process, so the earlier entry, which may be null, is
  // kept and put back below.
  const auto previous = CAdvertiser::registerTransport(CAdvertiser::kQuorlisTransport, &makeFake);
  IAdvertiserRef made = IAdvertiser::New(IAdvertisement::kQuorlisAdKind, 2, 2.0, 0, 0);
  ASSERT_FALSE(made.isNull());
  EXPECT_NE(dynamic_cast<CFakeTransportAdvertiser*>(made.get()), nullptr);
  EXPECT_EQ(made->scope(), 2u);
  if (IAdvertisement::kDefaultAdvertisementKind == IAdvertisement::kQuorlisAdKind) {
    IAdvertiserRef byDefault = IAdvertiser::New(IAdvertisement::kDefaultAdKind, 2, 2.0, 0, 0);
    EXPECT_NE(dynamic_cast<CFakeTransportAdvertiser*>(byDefault.get()), nullptr);
  }
  // Putting the earlier entry back returns the one it displaces, which must be the fake.
  EXPECT_EQ(CAdvertiser::registerTransport(CAdvertiser::kQuorlisTransport, previous), &makeFake);

  if (!previous) {
    try {
      IAdvertiser::New(IAdvertisement::kQuorlisAdKind, 3, 2.0, 0, 0);
      FAIL() << "a transport that is not built was made";
    } catch (const ostrix::CParamException& e) {
      EXPECT_NE(e.message().find("advertisement kind 3"), std::string::npos) << e.message();
    }
  }
}

TEST(CAdvertiser, LocalNotificationFactoryIgnoresTheScope) {
  const auto previous = CAdvertiser::registerTransport(CAdvertiser::kDNCTransport, &makeFake);
  IAdvertiserRef made = IAdvertiser::New(IAdvertisement::kDNCAdKind, 3, 2.0, 0, 0);
  // Restored before the assertions, so a failing one cannot leave the fake registered for later
  // tests.
  CAdvertiser::registerTransport(CAdvertiser::kDNCTransport, previous);
  ASSERT_FALSE(made.isNull());
  // The fake keeps whatever scope it is handed, so the change from 3 to local was made by the
  // factory.
  EXPECT_EQ(made->scope(), kAdScopeLocal);
}

TEST(CAdvertiser, BaseFlagSwitchesOnAndOff) {
  CFakeTransportAdvertiser advertiser(3);
  EXPECT_FALSE(advertiser.advertising());
  advertiser.stopAdvertising();
  EXPECT_FALSE(advertiser.advertising());
  advertiser.startAdvertising();
  // Being started is a flag and not a count: two starts are undone by one stop.
  advertiser.startAdvertising();
  EXPECT_TRUE(advertiser.advertising());
  advertiser.stopAdvertising();
  EXPECT_FALSE(advertiser.advertising());
  advertiser.setRepeatRatio(4);
  advertiser.setBroadcastInterval(7.5);
  advertiser.setScope(1);
  EXPECT_EQ(advertiser.repeatRatio(), 4);
  EXPECT_EQ(advertiser.broadcastInterval(), 7.5);
  EXPECT_EQ(advertiser.scope(), 1u);
}

}  // namespace
}  // namespace kavra
