// The net-service advertiser and receiver on the in-process DNS-SD network
// (support/CFakeDNSNetwork.h): names after conflicts, the text forms, what a replacement sends,
// that a replacement never waits on its own thread, how resolved services become
// advertisements, and the receiver's browsers, bursts and removals.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "Advertising/CAdReceiver.h"
#include "Advertising/CAdvertiser.h"
#include "Advertising/Quorlis/CQuorlisStrings.h"
#include "Advertising/Quorlis/CRAdReceiver2.h"
#include "Advertising/Quorlis/CRAdvertiser2.h"
#include "Advertising/Quorlis/NSNetService/CNetServiceRecords.h"
#include "Advertising/Quorlis/NSNetService/CRAdReceiver.h"
#include "Advertising/Quorlis/NSNetService/CRAdvertiser.h"
#include "Ostrix/CException.h"
#include "support/CCountingDNSBackend.h"
#include "support/CDualStackAddressTable.h"
#include "support/CHangGuard.h"
#include "support/CSetRecorder.h"
#include "support/Eventually.h"
#include "support/TestRecords.h"

using namespace kavra;
using kavra::test::CFakeDNSNetwork;
using kavra::test::CInstalled;
using kavra::test::eventually;
using ostrix::CSTR;
using ostrix::CStringRef;

namespace {

// A literal rather than kQuorlisStrings.networkType: if the two ever differ, the lookups below no
// longer find what a scope 3 advertiser publishes.
const std::string kNetworkType = "_tsk._tcp.";
const char* const kID = "11111111-1111-1111-1111-111111111111";

// Every call gives the same ID, so adding a second one counts as a duplicate and a replacement
// meets the advertisement already there, whatever its name or description.
CAdvertisementRef record(const char* name = "render", const char* description = "first") {
  return test::makeRecord(kID, {.name = name, .url = "tcp://127.0.0.1:7000",
                                .description = description});
}

// The service name comes first and the ID last, so a rename after a conflict changes the middle of
// the instance name: "render 2-1111...", not "render-1111... 2".
std::string instanceName(const char* name) { return std::string(name) + "-" + kID; }

// The text record the DNS-SD advertisers give `ad`.
std::string textRecord(const CAdvertisementRef& ad = record()) {
  return CRAdvertiser2::textRecordOf(*ad, 3)->getStringRef();
}

// A DNS text string holds at most 255 bytes, so a longer advertisement arrives in pieces. They are
// joined without a separator, since a word searched for may lie across a boundary.
std::string textOf(const CFakeDNSNetwork::Instance& instance) {
  std::string text;
  for (const auto& s : instance.text) text += s;
  return text;
}

// The instance the fake network holds under `name` (default when absent).
CFakeDNSNetwork::Instance instanceOf(const CInstalled& fake, const std::string& name) {
  CFakeDNSNetwork::Instance instance;
  fake->network->find(name, kNetworkType, &instance);
  return instance;
}

}  // namespace

// --- Names and text forms ---------------------------------------------------------------------

TEST(NetServiceAdvertiser, MakeUniqueServiceNameCountsUpAFinalNumberAfterASpace) {
  // Only digits at the very end with a space before them count as a number: "v2" and "12" get " 2"
  // appended, while " 5" becomes " 6". In "N 2 " the trailing space ends the number, so " 2" is
  // appended and two spaces remain. The last case has twenty nines, more than a 64-bit integer can
  // hold, and must still carry into a new digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", " 2"},         {"N", "N 2"},         {"N 2", "N 3"},   {"N 9", "N 10"},
      {"N 41", "N 42"},   {"v2", "v2 2"},       {"12", "12 2"},   {" 5", " 6"},
      {"N 099", "N 100"}, {"N 2 ", "N 2  2"},   {"a b 7", "a b 8"},
      {"N 99999999999999999999", "N 100000000000000000000"}};
  for (const auto& [name, next] : cases) {
    EXPECT_EQ(CRAdvertiser::makeUniqueServiceName(CSTR(name))->getStringRef(), next) << name;
  }
  // A null name counts as an empty one and gives the same result as the first case.
  EXPECT_EQ(CRAdvertiser::makeUniqueServiceName(nullptr)->getStringRef(), " 2");
}

TEST(NetServiceAdvertiser, TextFormsOfTheRegistrationAndTheDNSRecord) {
  // 255 is the largest length that one length byte can state, so 256 is the first size that needs
  // a second string.
  const std::string a255(255, 'a'), a256(256, 'a');
  struct Case {
    std::string text, registration, dns;
  };
  // The DNS form puts a length byte before every string; the registration form leaves out the
  // first one and keeps the later ones. For 256 bytes that makes 257 in the registration form
  // (255, the byte 0x01, then one 'a') and 258 in the DNS form. The literals are split after the
  // escape because "\x02ab" would read 'a' and 'b' as further hex digits, and the zero byte is
  // built by count because a "\0" literal would convert to an empty string.
  const std::vector<Case> cases = {
      {"", "", std::string(1, '\0')},
      {"ab", "ab", "\x02" "ab"},
      {a255, a255, "\xff" + a255},
      {a256, a255 + "\x01" "a", "\xff" + a255 + "\x01" "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(CNetServiceRecords::formatProtocolSpecificInformation(CSTR(c.text)), c.registration);
    EXPECT_EQ(CNetServiceRecords::formatProtocolSpecificInformation2(CSTR(c.text)), c.dns);
    // Reading back has to drop the length byte in the middle: the 257 bytes of the last case must
    // give the 256 of the original text again.
    EXPECT_EQ(CNetServiceRecords::extractProtocolSpecificInformation(c.registration)->getStringRef(),
              c.text);
  }
  // The type brings its own final dot, and the domain follows after an '@'.
  EXPECT_EQ(CNetServiceRecords::fullName(CNetService("local.", kNetworkType, "N"))->getStringRef(),
            "N._tsk._tcp.@local.");
}

TEST(NetServiceAdvertiser, AnEmptyTextIsSentAsOneZeroByteAndARefusedUpdateIsLogged) {
  auto fake = CFakeDNSNetwork::install();
  CNetServiceRef service(new CNetService("", kNetworkType, "N", 7000));
  // The first text is set before publishing; the later change goes through the update call, which
  // needs a live registration.
  CNetServiceRecords::initProtocolSpecificInformation(*service, CSTR("old"));
  service->publish();
  EXPECT_EQ(CNetServiceRecords::updateProtocolSpecificInformation(*service, CSTR("")), 0);
  CFakeDNSNetwork::Instance instance;
  ASSERT_TRUE(fake->find("N", kNetworkType, &instance));
  EXPECT_EQ(instance.text, std::vector<std::string>{""}) << "one string of no bytes: 0x00";
  EXPECT_EQ(instance.ttl, 90u);
  service->stop();

  // After stop() there is no registration left to update. The call reports that by its return
  // value and a log line, not by an exception.
  testing::internal::CaptureStderr();
  EXPECT_EQ(CNetServiceRecords::updateProtocolSpecificInformation(*service, CSTR("x")),
            kDNSServiceDiscoveryBadReferenceErr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Error from DNSServiceRegistrationUpdateRecord: -65541"),
            std::string::npos);
}

TEST(NetServiceAdvertiser, AResolvedServiceBecomesTheAdvertisementOfItsFirstUsableAddress) {
  // The all-zero IPv6 address is no address; the IPv4 one after it is taken, and no
  // network-protocol information is set.
  auto fake = CFakeDNSNetwork::install({{1, AF_INET6, "::"}, {1, AF_INET, "127.0.0.1"}});
  const std::string text =
      CRAdvertiser2::textRecordOf(*record(), 3)->getStringRef();
  // The port here is 7100 while the record says 7000, so the address expected below shows that the
  // port comes from the resolved service and not from the record.
  fake->addRemote(instanceName("render"), kNetworkType, "", 7100, {text});
  CNetServiceRef service(new CNetService("", kNetworkType, instanceName("render")));
  service->resolve();
  CFakeDNSNetwork::pump();
  // The unusable address is kept in the list too; passing over it is the work of
  // netServiceToAdvertisement().
  ASSERT_EQ(service->addresses().size(), 2u);
  const CAdvertisementRef ad = CRAdvertiser::netServiceToAdvertisement(*service);
  ASSERT_TRUE(ad);
  EXPECT_EQ(test::text(ad->serviceID()), kID);
  EXPECT_EQ(test::text(ad->serviceName()), "render");
  EXPECT_EQ(test::text(ad->serviceAddress()->getString()), "tcp://127.0.0.1:7100");
  EXPECT_FALSE(ad->serviceNetProtocolInfo());
  service->stop();

  // Only the all-zero address: nothing.
  auto zero = CFakeDNSNetwork::install({{1, AF_INET6, "::"}});
  zero->addRemote("Z", kNetworkType, "", 7100, {text});
  CNetServiceRef none(new CNetService("", kNetworkType, "Z"));
  none->resolve();
  CFakeDNSNetwork::pump();
  // An address did arrive, so the null result below does not come from an empty address list.
  ASSERT_EQ(none->addresses().size(), 1u);
  EXPECT_FALSE(CRAdvertiser::netServiceToAdvertisement(*none));
  none->stop();
}

// --- The advertiser ---------------------------------------------------------------------------

TEST(NetServiceAdvertiser, IsMadeByItsOwnFactoryWhileKindThreeKeepsTheDNSSDPair) {
  CInstalled fake;
  // Both factories return a base type, so the cast is what tells which implementation is behind it
  // for the same scope 3.
  EXPECT_TRUE(dynamic_cast<CRAdvertiser*>(CAdvertiser::NewQuorlisAdvertiser(3).get()));
  EXPECT_TRUE(dynamic_cast<CRAdvertiser2*>(
      IAdvertiser::New(IAdvertisement::kQuorlisAdKind, 3, 0, 0, 0).get()));
}

TEST(NetServiceAdvertiser, PublishesWhatTheDNSSDAdvertiserRegisters) {
  CInstalled fake;
  for (unsigned long scope : {1ul, 3ul}) {
    SCOPED_TRACE(scope);
    // Scope 1 is published under the host type and scope 3 under the network type; looking under
    // the wrong one would find nothing.
    const std::string type = (scope == 1 ? kQuorlisStrings.hostType : kQuorlisStrings.networkType)
                                 ->getStringRef();
    CRAdvertiser advertiser(scope);
    advertiser.addAdvertisement(record());
    advertiser.startAdvertising();
    CFakeDNSNetwork::Instance instance;
    // Looked up without waiting: the instance must be in the network by the time
    // startAdvertising() returns.
    ASSERT_TRUE(fake->network->find(instanceName("render"), type, &instance));
    EXPECT_EQ(instance.port, 7000);
    EXPECT_EQ(textOf(instance), CRAdvertiser2::textRecordOf(*record(), scope)->getStringRef());
    // Withdrawn as the DNS-SD advertiser withdraws: the removal record, then the goodbye.
    advertiser.stopAdvertising();
    // No waiting here either, because the removal record has to be visible when stopAdvertising()
    // returns. The instance itself goes some time later, so the check for its absence polls.
    ASSERT_TRUE(fake->network->find(instanceName("render"), type, &instance));
    EXPECT_TRUE(CAdvertisement(CSTR(textOf(instance))).removalFlag());
    EXPECT_TRUE(eventually([&] { return !fake->network->find(instanceName("render"), type); }));
  }
  CRAdvertiser advertiser(3);
  advertiser.addAdvertisement(record());
  // Both refusals happen while adding, before any start: first an ID that is already there, then a
  // URL that cannot be parsed.
  EXPECT_THROW(advertiser.addAdvertisement(record()), ostrix::CParamException);
  EXPECT_THROW(advertiser.addAdvertisement(test::makeRecord("B", {.url = "not a url"})),
               ostrix::CParamException);
}

TEST(NetServiceAdvertiser, ConflictsRenameTheServiceAndAReplacementThenOnlyUpdatesTheText) {
  CInstalled fake;
  // Two remote services hold the first two names the advertiser will try, so it has to go from
  // "render" through "render 2" to "render 3".
  fake->network->addRemote(instanceName("render"), kNetworkType, "", 7000, {});
  fake->network->addRemote(instanceName("render 2"), kNetworkType, "", 7000, {});
  CRAdvertiser advertiser(3);
  advertiser.addAdvertisement(record());
  advertiser.startAdvertising();
  ASSERT_TRUE(eventually([&] { return instanceOf(fake, instanceName("render 3")).local; }));
  // registered() lists the attempts that met a conflict as well, in order, so it shows that each
  // name was tried once.
  EXPECT_EQ(fake->registered(), (std::vector<std::string>{instanceName("render"),
                                                          instanceName("render 2"),
                                                          instanceName("render 3")}));
  // The lookup follows the published name: after the rename the new name leads to the
  // advertisement and the one first asked for no longer does.
  const IAdvertisementRef published =
      advertiser.findAdvertisementByQuorlisName(CSTR(instanceName("render 3")));
  ASSERT_TRUE(published);
  EXPECT_EQ(test::text(published->serviceName()), "render 3");
  EXPECT_FALSE(advertiser.findAdvertisementByQuorlisName(CSTR(instanceName("render"))));

  // The caller's own record, with new content: one text update under the new name.
  advertiser.replaceAdvertisement(record("render", "second"));
  // The caller still says "render", the name it first gave, and this must not count as a name
  // change: one update, and still the three registrations from before.
  EXPECT_EQ(fake->updateCount(), 1);
  EXPECT_EQ(fake->registered().size(), 3u);
  const CFakeDNSNetwork::Instance updated = instanceOf(fake, instanceName("render 3"));
  EXPECT_NE(textOf(updated).find("second"), std::string::npos);
  EXPECT_NE(textOf(updated).find("render 3"), std::string::npos)
      << "the text names the service as it is published";

  // Another service name: the publication goes, the new name is published.
  advertiser.replaceAdvertisement(record("other", "third"));
  EXPECT_FALSE(fake->network->find(instanceName("render 3"), kNetworkType));
  EXPECT_TRUE(instanceOf(fake, instanceName("other")).local);
  // The count stays at 1 because the new name went out as a new registration, not as a text
  // update.
  EXPECT_EQ(fake->updateCount(), 1);
}

TEST(NetServiceAdvertiser, AReplacementOnThePublishingThreadRightAfterPublishingNeverWaits) {
  CInstalled fake;
  // Held by shared reference and captured by value below, so the advertiser stays alive for the
  // worker even if the time limit passes while it is still blocked.
  ostrix::TSharedRef<CRAdvertiser> advertiser(new CRAdvertiser(3));
  // Everything on the thread whose run loop delivers the publication's reports, before that
  // loop runs again.
  const bool returned = test::finishWithin(std::chrono::seconds(10), {[advertiser] {
    // The publishing thread is busy inside this call and cannot deliver the report that the
    // service is published. A replacement that waited for that report would block forever, which
    // the ten seconds turn into a failed test.
    advertiser->publishingThread().perform([&] {
      advertiser->addAdvertisement(record());
      advertiser->startAdvertising();
      advertiser->replaceAdvertisement(record("render", "second"));
    });
  }});
  ASSERT_TRUE(returned) << "the replacement waited for its own thread";
  EXPECT_EQ(fake->updateCount(), 1);
  EXPECT_NE(textOf(instanceOf(fake, instanceName("render"))).find("second"), std::string::npos);

  // The same from another thread, right after the start.
  advertiser->replaceAdvertisement(record("render", "third"));
  EXPECT_EQ(fake->updateCount(), 2);
  EXPECT_NE(textOf(instanceOf(fake, instanceName("render"))).find("third"), std::string::npos);
}

TEST(NetServiceAdvertiser, AnotherPublicationErrorIsLoggedAndNotRetried) {
  CInstalled fake;
  // This error is not a name conflict, so it must not lead to another name as in the conflict
  // test.
  fake->network->failNextRegistration(kDNSServiceDiscoveryUnknownErr);
  CRAdvertiser advertiser(3);
  advertiser.addAdvertisement(record());
  testing::internal::CaptureStderr();
  advertiser.startAdvertising();
  // The report comes from the publishing thread's loop; a call there runs after it.
  ASSERT_TRUE(eventually([&] {
    // An empty call works as a barrier: when it returns, the reports queued before it have been
    // handled.
    advertiser.publishingThread().perform([] {});
    return fake->network->activityCount() == 0;
  }));
  const std::string log = testing::internal::GetCapturedStderr();
  // The log gives the net-service error code, -72000 for an unknown error, not the DNS-SD code
  // that the fake network was told to fail with.
  EXPECT_NE(log.find("Quorlis error occurred: -72000."), std::string::npos) << log;
  // One entry means the failed attempt was the only one.
  EXPECT_EQ(fake->registered().size(), 1u);
}

// --- The receiver -----------------------------------------------------------------------------

namespace {

// A started net-service receiver of scope 3 with a recorder, on the installed network.
struct StartedReceiver {
  StartedReceiver() {
    // The recorder is added before the start, so that it misses none of the sets reported after
    // it.
    receiver->addListener(sets, false);
    receiver->startReceiving();
    // The count reaches 1 once both browsers have reported their start, so a test begins with both
    // searches running.
    EXPECT_TRUE(receiver->receivingThread().browsersStarted().waitFor(1, 5.0));
  }
  // Unregisters the recorder while both members still exist.
  ~StartedReceiver() { receiver->removeListener(sets); }
  // Runs `fn` on the receiving thread, after the reports queued there.
  void onThread(const std::function<void()>& fn) { receiver->receivingThread().perform(fn); }
  // The tests call this inside onThread(), because the delegate's state changes on the receiving
  // thread.
  KavraQuorlisReceiverDelegate& delegate() { return receiver->receivingThread().delegate(); }
  bool holds(const char* id) {
    AdvertisementMap ads;
    receiver->getAdvertisements(ads);
    return ads.count(CSTR(id)) != 0;
  }
  // Gives null when the ID is not held, so callers that dereference the result first wait until
  // holds() is true.
  IAdvertisementRef stored(const char* id) {
    AdvertisementMap ads;
    receiver->getAdvertisements(ads);
    auto found = ads.find(CSTR(id));
    return found == ads.end() ? nullptr : found->second;
  }

  // Declared before the receiver and therefore destroyed after it, so the receiver cannot outlive
  // its listener through this struct's own reference.
  test::CSetRecorder sets;
  ostrix::TSharedRef<CRAdReceiver> receiver{new CRAdReceiver(3)};
};

// Makes a new object each time. The delegate has to recognise a service by what it names and not
// by its pointer, as the lookups and removals below rely on.
CNetServiceRef service(const std::string& name) {
  return CNetServiceRef(new CNetService("", kNetworkType, name));
}

}  // namespace

TEST(NetServiceReceiver, IsMadeByItsOwnFactoryWhileKindThreeKeepsTheDNSSDPair) {
  CInstalled fake;
  EXPECT_TRUE(dynamic_cast<CRAdReceiver*>(CAdReceiver::NewQuorlisAdReceiver(3).get()));
  EXPECT_TRUE(dynamic_cast<CRAdReceiver2*>(
      IAdReceiver::New(IAdvertisement::kQuorlisAdKind, 3, 5, 30, 0, 0).get()));
}

TEST(NetServiceReceiver, SearchesBothTypesWhateverTheScopeAndCountsBothBrowsersAsStarted) {
  for (unsigned long scope : {1ul, 2ul, 3ul}) {
    SCOPED_TRACE(scope);
    // A new network for each scope, so browsed() starts empty and lists the searches of this
    // receiver alone.
    CInstalled fake;
    CRAdReceiver receiver(scope);
    EXPECT_EQ(receiver.receivingThread().browsersStarted().get(), 0);
    receiver.startReceiving();
    ASSERT_TRUE(receiver.receivingThread().browsersStarted().waitFor(1, 5.0));
    // The order is part of the check: the network type is searched first, then the host type.
    EXPECT_EQ(fake->browsed(), (std::vector<std::string>{kQuorlisStrings.networkType->getStringRef(),
                                                        kQuorlisStrings.hostType->getStringRef()}));
    receiver.stopReceiving(true);
    EXPECT_EQ(receiver.receivingThread().browsersStarted().get(), 0);
  }
  // One browser's report is not enough.
  CInstalled fake;
  // This receiver is not started; its start reports are made by hand on its own thread. Reports
  // are counted, not browsers: the same browser reporting twice takes the count from 0 to 1.
  CRAdReceiver receiver(2);
  CNetServiceBrowser browser;
  receiver.receivingThread().perform([&] {
    receiver.browserDidStart(browser);
    EXPECT_EQ(receiver.receivingThread().browsersStarted().get(), 0);
    receiver.browserDidStart(browser);
    EXPECT_EQ(receiver.receivingThread().browsersStarted().get(), 1);
  });
}

TEST(NetServiceReceiver, FollowsTheNetServiceAdvertiserAndResolvesAServiceFoundTwiceTwice) {
  // With two addresses in the table the service is found twice, and each find is resolved and kept
  // separately.
  CInstalled fake({{1, AF_INET, "127.0.0.1"}, {1, AF_INET6, "::1"}});
  StartedReceiver r;
  CRAdvertiser advertiser(3);
  advertiser.addAdvertisement(record());
  advertiser.startAdvertising();
  ASSERT_TRUE(eventually([&] { return r.holds(kID); }));
  EXPECT_EQ(fake->resolved(), (std::vector<std::string>(2, instanceName("render"))));
  std::size_t resolving = 0;
  r.onThread([&] { resolving = r.delegate().serviceCount(); });
  EXPECT_EQ(resolving, 2u);
  const IAdvertisementRef got = r.stored(kID);
  // Of the two addresses the IPv4 one, listed first, ends up in the advertisement.
  EXPECT_EQ(test::text(got->serviceAddress()->getString()), "tcp://127.0.0.1:7000");
  EXPECT_EQ(test::text(got->serviceDescription()), "first");

  advertiser.replaceAdvertisement(record("render", "second"));
  ASSERT_TRUE(eventually([&] { return test::text(r.stored(kID)->serviceDescription()) == "second"; }));

  // This record says "first" again while "second" is published: a removal does not need the
  // content to match.
  advertiser.removeAdvertisement(record());
  ASSERT_TRUE(eventually([&] { return !r.holds(kID); }));
  EXPECT_TRUE(eventually([&] {
    r.onThread([&] { resolving = r.delegate().serviceCount(); });
    return resolving == 0;
  })) << "both finds forgotten with the goodbye";
}

TEST(NetServiceReceiver, ABurstOfFindsIsResolvedAtItsEnd) {
  CInstalled fake;
  StartedReceiver r;
  CNetServiceBrowser browser;
  r.onThread([&] {
    // The last argument says whether more finds follow. While it is true the services are held
    // back, neither resolved nor counted; the first false resolves the whole burst in the order
    // found.
    r.delegate().netServiceBrowserDidFindService(browser, service("A"), true);
    r.delegate().netServiceBrowserDidFindService(browser, service("B"), true);
    EXPECT_TRUE(fake->resolved().empty());
    EXPECT_EQ(r.delegate().serviceCount(), 0u);
    r.delegate().netServiceBrowserDidFindService(browser, service("C"), false);
    EXPECT_EQ(fake->resolved(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(r.delegate().serviceCount(), 3u);
    EXPECT_FALSE(r.delegate().findNetService(nullptr));
    // A second object named "B" finds the one stored from the burst.
    EXPECT_TRUE(r.delegate().findNetService(service("B").get()));
    EXPECT_FALSE(r.delegate().findNetService(service("D").get()));
  });
}

TEST(NetServiceReceiver, ARemovalBurstSkipsWhatWasNeverFoundAndRemovesTheRest) {
  CInstalled fake;
  fake->network->addRemote(instanceName("render"), kNetworkType, "", 7000, {textRecord()});
  StartedReceiver r;
  ASSERT_TRUE(eventually([&] { return r.holds(kID); }));
  CNetServiceBrowser browser;
  r.onThread([&] {
    // A service that was never found must not end the handling of the burst: the one after it
    // still has to be removed.
    r.delegate().netServiceBrowserDidRemoveService(browser, service("unknown"), true);
    r.delegate().netServiceBrowserDidRemoveService(browser, service(instanceName("render")), false);
  });
  EXPECT_FALSE(r.holds(kID));
  // The listener has to hear of the removal as well, so the last set it recorded is empty.
  EXPECT_EQ(r.sets.sets().back(), test::CSetRecorder::Ids{});
}

TEST(NetServiceReceiver, AServiceFoundTwiceStaysUntilItIsRemovedTwice) {
  // Two addresses give two finds of the same instance, so the count starts at 2 and it takes two
  // removals to reach 0.
  CInstalled fake({{1, AF_INET, "127.0.0.1"}, {1, AF_INET6, "::1"}});
  fake->network->addRemote(instanceName("render"), kNetworkType, "", 7000, {textRecord()});
  StartedReceiver r;
  ASSERT_TRUE(eventually([&] { return r.holds(kID); }));
  CNetServiceBrowser browser;
  r.onThread([&] {
    // Gone from one interface: still seen on the other.
    r.delegate().netServiceBrowserDidRemoveService(browser, service(instanceName("render")), false);
    EXPECT_EQ(r.delegate().serviceCount(), 1u);
    EXPECT_TRUE(r.holds(kID));
    r.delegate().netServiceBrowserDidRemoveService(browser, service(instanceName("render")), false);
    EXPECT_EQ(r.delegate().serviceCount(), 0u);
    EXPECT_FALSE(r.holds(kID));
  });
}

TEST(NetServiceReceiver, RemovesByTheFullNameWhenTheNameCarriesNoID) {
  CInstalled fake;
  // A text that carries the ID itself, under a name that carries none.
  fake->network->addRemote("plain", kNetworkType, "", 7000,
                           {record()->toXMLString(false)->getStringRef()});
  StartedReceiver r;
  ASSERT_TRUE(eventually([&] { return r.holds(kID); }));
  // "plain" gives no ID to remove by, so the receiver has to get from the service's full name to
  // the advertisement it stored.
  fake->network->removeRemote("plain", kNetworkType, "");
  EXPECT_TRUE(eventually([&] { return !r.holds(kID); }));
}

TEST(NetServiceReceiver, AStoppedBrowserForgetsItsServicesButTheirAdvertisementsStay) {
  CInstalled fake;
  fake->network->addRemote(instanceName("render"), kNetworkType, "", 7000, {textRecord()});
  StartedReceiver r;
  ASSERT_TRUE(eventually([&] { return r.holds(kID); }));
  r.onThread([&] {
    // Stopping forgets the services being followed and the started state, but does not report them
    // as removed to the receiver.
    r.receiver->receivingThread().stopBrowser();
    EXPECT_EQ(r.delegate().serviceCount(), 0u);
    EXPECT_EQ(r.receiver->receivingThread().activeBrowsers(), 0);
  });
  EXPECT_EQ(r.receiver->receivingThread().browsersStarted().get(), 0);
  // No browser is active any more, so this goodbye must not reach the receiver.
  fake->network->removeRemote(instanceName("render"), kNetworkType, "");
  // Lets anything still queued on the receiving thread run first; without it the next check could
  // pass merely because a removal had not been handled yet.
  r.onThread([] {});
  EXPECT_TRUE(r.holds(kID)) << "removed otherwise only";
}

TEST(NetServiceReceiver, AFailedResolutionIsDroppedAndLogged) {
  CInstalled fake;
  StartedReceiver r;
  CNetServiceBrowser browser;
  // Kept in a variable because the failure below must be reported for the same service that was
  // found.
  const CNetServiceRef absent = service("absent");
  testing::internal::CaptureStderr();
  r.onThread([&] {
    r.delegate().netServiceBrowserDidFindService(browser, absent, false);
    EXPECT_EQ(r.delegate().serviceCount(), 1u);
    // The timeout is reported by hand instead of being waited for. It drops the service at once,
    // and its code, -72007, is what the log line must show.
    r.delegate().netServiceDidNotResolve(*absent, CNetService::kTimeoutError);
    EXPECT_EQ(r.delegate().serviceCount(), 0u);
  });
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Quorlis error occurred: -72007."),
            std::string::npos);
}

// A service seen with one address and resolved again (another interface, another family
// first) keeps it, as the DNS-SD receiver does.
TEST(NetServiceReceiver, ADualStackServiceKeepsItsAddressFamily) {
  test::CDualStackAddressTable::run(
      [] { return IAdReceiverRef(new CRAdReceiver(3)); }, instanceName("render"), kNetworkType,
      kID, [](unsigned long status) {
        // Only the status differs between the texts the table asks for; ID, name and URL stay the
        // same, so a changed address cannot come from the record.
        return textRecord(test::makeRecord(
            kID, {.name = "render", .url = "tcp://127.0.0.1:7000", .status = status}));
      });
}

// What a receiver of either pair makes of what an advertiser of either pair publishes is the
// same advertisement; the DNS-SD advertiser's withdrawal reaches this receiver too.
TEST(NetServiceReceiver, EitherPairsReceiverSeesTheSameAdvertisementFromEitherAdvertiser) {
  CInstalled fake;
  StartedReceiver netService;
  test::CSetRecorder sets2;
  CRAdReceiver2 quorlis(3);
  quorlis.addListener(sets2, false);
  quorlis.startReceiving();
  // Does for the DNS-SD receiver what StartedReceiver::stored() does for the other one: null while
  // the ID is not held.
  auto stored2 = [&]() -> IAdvertisementRef {
    AdvertisementMap ads;
    quorlis.getAdvertisements(ads);
    auto found = ads.find(CSTR(kID));
    return found == ads.end() ? nullptr : found->second;
  };
  const CAdvertisementRef sent = record();
  for (int pair = 0; pair < 2; ++pair) {
    SCOPED_TRACE(pair);
    // The two classes give different pointer types, so one side is cast to the interface to give
    // the conditional expression a common type.
    IAdvertiserRef advertiser(pair == 0 ? static_cast<IAdvertiser*>(new CRAdvertiser(3))
                                        : new CRAdvertiser2(3));
    advertiser->addAdvertisement(sent);
    advertiser->startAdvertising();
    ASSERT_TRUE(eventually([&] { return netService.holds(kID) && stored2(); }));
    // Compares the advertisements themselves, not the references: the two receivers must agree
    // with each other and with what was sent.
    EXPECT_TRUE(*netService.stored(kID) == *stored2());
    EXPECT_TRUE(*netService.stored(kID) == *sent);
    advertiser->stopAdvertising();
    // Both receivers must be empty before the next round. It sends the same ID, so a leftover from
    // this round would satisfy its first wait.
    ASSERT_TRUE(eventually([&] { return !netService.holds(kID) && !stored2(); }));
  }
  quorlis.removeListener(sets2);
}
