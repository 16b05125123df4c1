// The DNS-SD advertiser and receiver on the in-process DNS-SD network
// (support/CFakeDNSNetwork.h): what they register, how replacing and removing records reaches
// the registrations, how found instances become advertisements and go again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Advertising/CAdvertisement.h"
#include "Advertising/IAdReceiver.h"
#include "Advertising/IAdvertiser.h"
#include "Advertising/Quorlis/CQuorlisPublisher.h"
#include "Advertising/Quorlis/CQuorlisStrings.h"
#include "Advertising/Quorlis/CRAdReceiver2.h"
#include "Advertising/Quorlis/CRAdvertiser2.h"
#include "DOService/Client/CDOClient.h"
#include "DOService/Client/CIPv6Scope.h"
#include "Ostrix/CException.h"
#include "Platform/IDNSServiceBackend.h"
#include "support/CCountingDNSBackend.h"
#include "support/CDualStackAddressTable.h"
#include "support/CFakeDNSNetwork.h"
#include "support/Eventually.h"

using namespace kavra;
using namespace std::chrono_literals;
using kavra::test::CCountingBackend;
using kavra::test::CFakeDNSNetwork;
using kavra::test::CInstalled;
using kavra::test::eventually;
using ostrix::CSTR;
using ostrix::CStringRef;

namespace {

// The type the tests look under for scopes 2 and 3. Instances built by hand use it as well, so
// that they name the same registration as one found by a browser.
const std::string kNetworkType = "_tsk._tcp.";
// The three IDs differ in their digit alone and sort in the order 1, 2, 3. The test of the start
// order relies on that, since it adds them in another order.
const std::string kID1 = "11111111-1111-1111-1111-111111111111";
const std::string kID2 = "22222222-2222-2222-2222-222222222222";
const std::string kID3 = "33333333-3333-3333-3333-333333333333";

// Builds a new object on each call, so a replacement or a removal in a test passes a different
// object with the same ID. What has to match is the ID, and for lookups the name; port and status
// can vary freely.
CAdvertisementRef record(const std::string& id, const std::string& name = "render",
                         unsigned short port = 7000, unsigned long status = 0) {
  return CAdvertisementRef(new CAdvertisement(
      CSTR(id), CSTR(name), CSTR("kavra.render"), CSTR("a test service"), nullptr, CSTR("s1"),
      status, CURL::New(("tcp://127.0.0.1:" + std::to_string(port)).c_str()), false, -1));
}

// Asks the record itself for its instance name, so no test spells out the format. Port and status
// stay at their defaults here because the name does not depend on them: the record renamed on port
// 7001 is still found by ID and name.
std::string uniqueName(const std::string& id, const std::string& name = "render") {
  return record(id, name)->uniqueName()->getStringRef();
}

// The sets a receiver hands its listener, waited for by condition.
class CSetListener : public IAdReceiver::Listener {
 public:
  // Set, count and history change under one lock, so the history has as many entries as the count
  // says. A count read earlier can therefore serve as the index of the first set that came after
  // it.
  void adUpdate(const AdvertisementMap& ads) override {
    std::lock_guard lock(_mutex);
    _last = ads;
    ++_updates;
    std::vector<std::string> ids;
    for (const auto& [id, ad] : ads) ids.push_back(id->getStringRef());
    _history.push_back(ids);
    _changed.notify_all();
  }
  // Waits until `accept` holds for the last set; false after 5 s.
  bool waitFor(const std::function<bool(const AdvertisementMap&)>& accept) {
    // The condition is tested before the first wait, so a set that arrived earlier counts too, and
    // a condition that holds for the empty start value returns at once. Only the latest set is
    // looked at; one that was replaced before the wakeup goes unseen. `accept` runs with the mutex
    // held, so it must not call this listener's methods: the mutex is not recursive and would
    // block.
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, 5s, [&] { return accept(_last); });
  }
  // Returns a copy, so a test can look at the set without the lock while further updates arrive.
  AdvertisementMap last() {
    std::lock_guard lock(_mutex);
    return _last;
  }
  int updates() {
    std::lock_guard lock(_mutex);
    return _updates;
  }
  // The service IDs of every set handed over, in order.
  std::vector<std::vector<std::string>> history() {
    std::lock_guard lock(_mutex);
    return _history;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  AdvertisementMap _last;
  int _updates = 0;
  std::vector<std::vector<std::string>> _history;
};

// The key is a new string object, so the lookup works by the characters of the ID and not by the
// identity of the string.
bool has(const AdvertisementMap& ads, const std::string& id) {
  return ads.count(CSTR(id)) != 0;
}

// Puts nothing between the strings. The cuts fall at byte counts and can split a tag or a value,
// so a separator would change the text.
std::string joined(const DNSTextStrings& strings) {
  std::string text;
  for (const auto& s : strings) text += s;
  return text;
}

}  // namespace

// --- Advertiser -------------------------------------------------------------------------------

TEST(QuorlisAdvertiser, ScopeOneRegistersUnderTheHostTypeOtherScopesUnderTheNetworkType) {
  // Declared before the advertiser in each of these tests: locals are destroyed in reverse order,
  // so the fake network is still there while the advertiser shuts down.
  CInstalled fake;
  for (unsigned long scope : {1ul, 2ul, 3ul}) {
    SCOPED_TRACE(scope);
    CRAdvertiser2 advertiser(scope);
    advertiser.addAdvertisement(record(kID1));
    advertiser.startAdvertising();
    // Scope 1 stays on the host and has a type of its own; 2 and 3 share the network type, so
    // their difference can only be read from the record's text.
    const std::string type =
        scope == 1 ? kQuorlisStrings.hostType->getStringRef() : kNetworkType;
    CFakeDNSNetwork::Instance instance;
    ASSERT_TRUE(fake->network->find(uniqueName(kID1), type, &instance));
    EXPECT_EQ(instance.port, 7000);
  }
}

TEST(QuorlisAdvertiser, TheTextRecordIsTheRecordWithoutIDAndAddressIn255ByteRuns) {
  CInstalled fake;
  CRAdvertiser2 advertiser(3);
  CAdvertisementRef ad = record(kID1);
  // 600 bytes of data need at least three strings of at most 255 (255 + 255 + 90) even before the
  // rest of the record is added, hence the minimum of 3 below.
  ad->setServiceData(CSTR(std::string(600, 'd')));
  // Both flags are set so that their absence in the parsed text shows that they were taken out and
  // not merely unset.
  ad->setRemovalFlag(true);
  ad->setRepeatFlag(true);
  advertiser.addAdvertisement(ad);
  advertiser.startAdvertising();
  CFakeDNSNetwork::Instance instance;
  ASSERT_TRUE(fake->network->find(uniqueName(kID1), kNetworkType, &instance));
  ASSERT_GE(instance.text.size(), 3u);
  // All strings but the last must be full. Writing the bound as `i + 1 < size` leaves the last one
  // out without subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < instance.text.size(); ++i) EXPECT_EQ(instance.text[i].size(), 255u);
  const std::string text = joined(instance.text);
  EXPECT_EQ(text, CRAdvertiser2::textRecordOf(*ad, 3)->getStringRef());
  EXPECT_EQ(text.find("<?xml"), std::string::npos);
  // Parses the text as a receiver would. ID and address are missing because the instance name and
  // the resolution supply them; scope, name and data have to survive the trip.
  CAdvertisement carried{CSTR(text)};
  EXPECT_FALSE(carried.serviceID());
  EXPECT_FALSE(carried.serviceAddress());
  EXPECT_FALSE(carried.removalFlag());
  EXPECT_FALSE(carried.repeatFlag());
  EXPECT_EQ(carried.scope(), 3u);
  EXPECT_EQ(carried.serviceName()->getStringRef(), "render");
  EXPECT_EQ(carried.serviceData()->getStringRef(), std::string(600, 'd'));
  // An ID that the instance name does not give back travels in the text.
  EXPECT_EQ(CAdvertisement(CRAdvertiser2::textRecordOf(*record("render-node-7"), 3))
                .serviceID()
                ->getStringRef(),
            "render-node-7");
}

TEST(QuorlisAdvertiser, AddingAnIDTwiceThrowsAndKeepsTheFirstRegistration) {
  CInstalled fake;
  CRAdvertiser2 advertiser(3);
  // Started while still empty, so the add that follows registers at once and the refused one would
  // show up in the list if it got that far.
  advertiser.startAdvertising();
  advertiser.addAdvertisement(record(kID1, "first"));
  try {
    advertiser.addAdvertisement(record(kID1, "second"));
    // FAIL returns from the test, so the checks after the block run only when the exception was
    // thrown.
    FAIL() << "no exception";
  } catch (const ostrix::CParamException& e) {
    EXPECT_EQ(e.message(), "failed to add advertisement");
  }
  // The list holds the first name alone: the second record was refused before it reached the
  // backend, although its unique name differs and would not have conflicted there.
  EXPECT_EQ(fake->registered(), (std::vector<std::string>{uniqueName(kID1, "first")}));
  EXPECT_TRUE(fake->network->find(uniqueName(kID1, "first"), kNetworkType));
}

TEST(QuorlisAdvertiser, ReplacingUpdatesTheTextOrRegistersTheNewName) {
  CInstalled fake;
  CRAdvertiser2 advertiser(3);
  advertiser.addAdvertisement(record(kID1));
  advertiser.startAdvertising();
  ASSERT_EQ(fake->registered().size(), 1u);

  // Same unique name: one text-record update, no new registration.
  advertiser.replaceAdvertisement(record(kID1, "render", 7000, 4));
  EXPECT_EQ(fake->updateCount(), 1);
  EXPECT_EQ(fake->registered().size(), 1u);
  CFakeDNSNetwork::Instance instance;
  ASSERT_TRUE(fake->network->find(uniqueName(kID1), kNetworkType, &instance));
  // The record was registered with status 0, so a 4 in the network's text can come only from the
  // update.
  EXPECT_EQ(CAdvertisement(CSTR(joined(instance.text))).serviceStatus(), 4u);
  EXPECT_EQ(instance.ttl, 90u);

  // Another name: the old instance goes, the new one is registered (no removal record: the
  // service stays).
  advertiser.replaceAdvertisement(record(kID1, "renamed", 7001));
  EXPECT_EQ(fake->updateCount(), 1);
  // The list is a log of registrations, not the present state: the old name remains in it although
  // the next line finds the instance gone from the network.
  EXPECT_EQ(fake->registered(),
            (std::vector<std::string>{uniqueName(kID1), uniqueName(kID1, "renamed")}));
  EXPECT_FALSE(fake->network->find(uniqueName(kID1), kNetworkType));
  ASSERT_TRUE(fake->network->find(uniqueName(kID1, "renamed"), kNetworkType, &instance));
  EXPECT_EQ(instance.port, 7001);

  // An absent ID is added.
  advertiser.replaceAdvertisement(record(kID2));
  EXPECT_TRUE(fake->network->find(uniqueName(kID2), kNetworkType));

  // Not advertising: nothing reaches the network until the start.
  advertiser.stopAdvertising();
  EXPECT_TRUE(eventually([&] { return fake->network->instances().empty(); }));
  // Read after the withdrawals have finished, so the comparison covers the replacement alone.
  const int updates = fake->updateCount();
  advertiser.replaceAdvertisement(record(kID2, "render", 7000, 8));
  EXPECT_EQ(fake->updateCount(), updates);
  advertiser.startAdvertising();
  ASSERT_TRUE(fake->network->find(uniqueName(kID2), kNetworkType, &instance));
  // The status given while stopped was stored with the entry, and the start registers that stored
  // state.
  EXPECT_EQ(CAdvertisement(CSTR(joined(instance.text))).serviceStatus(), 8u);
}

TEST(QuorlisAdvertiser, StartRegistersEachEntryOnceInServiceIDOrder) {
  CInstalled fake;
  CRAdvertiser2 advertiser(3);
  // Added as 3, 1, 2 and expected as 1, 2, 3, so the order of adding cannot be what decides.
  advertiser.addAdvertisement(record(kID3, "c"));
  advertiser.addAdvertisement(record(kID1, "a"));
  advertiser.addAdvertisement(record(kID2, "b"));
  advertiser.stopAdvertising();  // not advertising: nothing
  EXPECT_TRUE(fake->registered().empty());
  advertiser.startAdvertising();
  // A second start while advertising must change nothing; the expected list has three names, not
  // six.
  advertiser.startAdvertising();
  const std::vector<std::string> order{uniqueName(kID1, "a"), uniqueName(kID2, "b"),
                                       uniqueName(kID3, "c")};
  EXPECT_EQ(fake->registered(), order);
  EXPECT_TRUE(advertiser.advertising());
  // A withdrawn registration carries the removal record for a moment, then goes.
  advertiser.removeAdvertisement(record(kID2));
  CFakeDNSNetwork::Instance instance;
  // The withdrawal may already be complete at this point, so not finding the instance is fine. If
  // it is still there, its text must be the removal record, which unlike the normal text carries
  // the ID.
  if (fake->network->find(uniqueName(kID2, "b"), kNetworkType, &instance)) {
    CAdvertisement last{CSTR(joined(instance.text))};
    EXPECT_TRUE(last.removalFlag());
    EXPECT_EQ(last.serviceID()->getStringRef(), kID2);
  }
  EXPECT_TRUE(eventually([&] { return !fake->network->find(uniqueName(kID2, "b"), kNetworkType); }));
  advertiser.removeAllAdvertisements();
  // Waits for the withdrawals to wind down, so that the stop and start below begin on an empty
  // network.
  EXPECT_TRUE(eventually([&] { return fake->network->activityCount() == 0; }));
  EXPECT_TRUE(fake->network->instances().empty());

  // Stopped and started at once: the name is registered again, not numbered.
  advertiser.addAdvertisement(record(kID1, "a"));
  // There is deliberately no wait before the start: the name being withdrawn must not count as a
  // conflict with its own new registration, which would turn it into the name with \" 2\"
  // appended.
  advertiser.stopAdvertising();
  advertiser.startAdvertising();
  EXPECT_TRUE(fake->network->find(uniqueName(kID1, "a"), kNetworkType));
}

TEST(QuorlisAdvertiser, RefusesWhatARegistrationCannotCarry) {
  CInstalled fake;
  CRAdvertiser2 advertiser(3);
  advertiser.startAdvertising();
  CAdvertisementRef large = record(kID1);
  // The data alone is as long as the limit, so with the elements around it the text exceeds the
  // limit whatever their length.
  large->setServiceData(CSTR(std::string(kDNSServiceMaxTextRecordLength, 'x')));
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace);
    try {
      // Replacing an absent ID adds it, so both calls lead to a first registration and must refuse
      // it with the same kind of message, naming the record and the limit.
      replace ? advertiser.replaceAdvertisement(large) : advertiser.addAdvertisement(large);
      FAIL() << "no exception";
    } catch (const ostrix::CParamException& e) {
      EXPECT_NE(e.message().find(kID1), std::string::npos) << e.message();
      EXPECT_NE(e.message().find("limit " + std::to_string(kDNSServiceMaxTextRecordLength)),
                std::string::npos)
          << e.message();
    }
  }
  CAdvertisementRef badAddress = record(kID2);
  // The registered port comes from the record's address, so without an address there is nothing to
  // register.
  badAddress->setServiceAddress(nullptr);
  EXPECT_THROW(advertiser.addAdvertisement(badAddress), ostrix::CParamException);
  // A DNS-SD instance name is a single DNS label of at most 63 bytes; this ID takes 64 before any
  // name is added.
  CAdvertisementRef longID = record(std::string(64, 'i'));
  EXPECT_THROW(advertiser.addAdvertisement(longID), ostrix::CParamException);
  // The advertiser was running throughout, so an empty list means that each refusal came before
  // the backend was called.
  EXPECT_TRUE(fake->registered().empty());
}

TEST(QuorlisAdvertiser, AConflictingNameIsRegisteredNumbered) {
  CInstalled fake;
  // The name is taken before the advertiser starts, so its first registration runs into the
  // conflict.
  fake->network->addRemote(uniqueName(kID1), kNetworkType, "", 9, {});
  CRAdvertiser2 advertiser(3);
  advertiser.addAdvertisement(record(kID1));
  advertiser.startAdvertising();
  // The retry happens on the advertiser's thread, without the caller's help.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The loop also ends at the deadline without a result; the check after it then reports the
  // failure.
  while (!fake->network->find(uniqueName(kID1) + " 2", kNetworkType) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(fake->network->find(uniqueName(kID1) + " 2", kNetworkType));
}

TEST(QuorlisAdvertiser, TheFactoryMakesItForKindThree) {
  CInstalled fake;
  IAdvertiserRef advertiser = IAdvertiser::New(IAdvertisement::kQuorlisAdKind, 2, 2.0, 0, 0);
  ASSERT_TRUE(advertiser);
  // The factory returns the interface, so the cast is what tells which class was made. A new
  // advertiser has its scope but does not advertise until it is started.
  EXPECT_NE(dynamic_cast<CRAdvertiser2*>(advertiser.get()), nullptr);
  EXPECT_EQ(advertiser->scope(), 2u);
  EXPECT_FALSE(advertiser->advertising());
  IAdReceiverRef receiver = IAdReceiver::New(IAdvertisement::kQuorlisAdKind, 3, 5.0, 30.0, 0, 0);
  EXPECT_NE(dynamic_cast<CRAdReceiver2*>(receiver.get()), nullptr);
}

// --- Receiver ---------------------------------------------------------------------------------

namespace {

// Turns numeric text into a socket address, choosing IPv6 when the text contains a colon. The
// structure starts zeroed, so an IPv6 text without a zone gets interface 0, meaning none. After
// '%' comes a decimal interface number, not a name.
sockaddr_storage socketAddress(const char* text, uint16_t port) {
  sockaddr_storage s{};
  if (std::string(text).find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, text, &in->sin_addr);
  } else {
    // "fe80::1%2": the address resolved on interface 2.
    const std::string address(text);
    // For \"fe80::1%2\" the position is 7: the first seven characters are the address and the rest
    // after '%' is the number 2. Without a zone the position is npos and `substr` takes the whole
    // text.
    const std::size_t zone = address.find('%');
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, address.substr(0, zone).c_str(), &in6->sin6_addr);
    if (zone != std::string::npos)
      in6->sin6_scope_id = static_cast<uint32_t>(std::stoul(address.substr(zone + 1)));
  }
  return s;
}

// An instance resolved to `addresses` (text, port), each with `text` as its text record.
CQuorlisAdvertisementRef resolvedInstance(const std::string& name,
                                          const std::vector<std::pair<const char*, uint16_t>>& addresses,
                                          const std::string& text) {
  CQuorlisAdvertisementRef instance(
      new CQuorlisAdvertisement(CSTR(name), CSTR(kNetworkType), CSTR("local.")));
  // The last argument says whether more addresses follow: with two addresses it is true for the
  // first and false for the second, which closes the burst. The socket address lives for one pass
  // of the loop, so nothing may refer to it afterwards.
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    sockaddr_storage address = socketAddress(addresses[i].first, addresses[i].second);
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    instance->addAddress(raw, raw, text.c_str(), i + 1 < addresses.size());
  }
  return instance;
}

// Makes the text an advertiser at scope 3 would send, with a chosen version. The version is set on
// the stripped copy, so the caller's record is unchanged. The default 2.1 counts as supporting
// IPv6, while the tests pass 1.0 for a service that does not.
std::string textOf(const CAdvertisementRef& ad, int major = 2, int minor = 1) {
  CAdvertisementRef copy = CRAdvertiser2::_stripAdvertisement(*ad, 3);
  copy->setVersion(major, minor);
  return copy->toXMLString(false)->getStringRef();
}

// Goes straight through the record and its address, so the callers first assert that there is a
// record.
std::string addressOf(const CAdvertisementRef& ad) {
  return ad->serviceAddress()->getString()->getStringRef();
}

}  // namespace

TEST(QuorlisReceiverMapping, AddressesFromResolvedSocketAddresses) {
  const std::string name = uniqueName(kID1);
  const std::string text = textOf(record(kID1));
  // Port 49152 does not fit a signed 16-bit number, so a signed reading of it would show in the
  // URL.
  CAdvertisementRef ad =
      CRAdReceiver2::quorlisToAdvertisement(resolvedInstance(name, {{"10.0.1.7", 49152}}, text));
  ASSERT_TRUE(ad);
  EXPECT_EQ(addressOf(ad), "tcp://10.0.1.7:49152");
  EXPECT_FALSE(ad->serviceNetProtocolInfo());

  // The host is written with dots, so the colon before the port stays unambiguous. \"::\" is
  // spelled out to eight groups: five are given here, so three zeros go in after fe80. The
  // protocol info says \"ipv6\" for such an address and is absent for IPv4.
  ad = CRAdReceiver2::quorlisToAdvertisement(
      resolvedInstance(name, {{"fe80::203:93ff:fe4b:7c3e", 7000}}, text));
  ASSERT_TRUE(ad);
  EXPECT_EQ(addressOf(ad), "tcp://fe80.0.0.0.203.93ff.fe4b.7c3e:7000");
  EXPECT_EQ(ad->serviceNetProtocolInfo()->getStringRef(), "ipv6");

  // The all-zero IPv6 address is skipped; IPv6 first is taken only with IPv6 support.
  ad = CRAdReceiver2::quorlisToAdvertisement(
      resolvedInstance(name, {{"::", 1}, {"10.0.1.8", 2}}, text));
  ASSERT_TRUE(ad);
  EXPECT_EQ(addressOf(ad), "tcp://10.0.1.8:2");
  // Both entries are usable at version 2.1, so the order of the addresses decides and the first
  // one wins.
  ad = CRAdReceiver2::quorlisToAdvertisement(
      resolvedInstance(name, {{"fd00::1", 3}, {"10.0.1.8", 2}}, text));
  ASSERT_TRUE(ad);
  EXPECT_EQ(addressOf(ad), "tcp://fd00.0.0.0.0.0.0.1:3");
  // The same two entries with a version 1.0 text: the IPv6 entry is passed over and the second one
  // serves.
  ad = CRAdReceiver2::quorlisToAdvertisement(
      resolvedInstance(name, {{"fd00::1", 3}, {"10.0.1.8", 2}}, textOf(record(kID1), 1, 0)));
  ASSERT_TRUE(ad);
  EXPECT_EQ(addressOf(ad), "tcp://10.0.1.8:2");
  EXPECT_FALSE(ad->serviceNetProtocolInfo()) << "the IPv4 address was used";
  // With its one entry passed over, nothing usable is left, and the result is an empty reference
  // and not an exception.
  EXPECT_FALSE(CRAdReceiver2::quorlisToAdvertisement(
      resolvedInstance(name, {{"fd00::1", 3}}, textOf(record(kID1), 1, 0))));
  // The address in use stays first while the instance still resolves to it.
  ad = CRAdReceiver2::quorlisToAdvertisement(
      resolvedInstance(name, {{"10.0.1.8", 2}, {"fd00::1", 3}}, text), "tcp://fd00.0.0.0.0.0.0.1:3");
  ASSERT_TRUE(ad);
  EXPECT_EQ(addressOf(ad), "tcp://fd00.0.0.0.0.0.0.1:3");
  // Another address of its family replaces it; a burst without its family keeps it.
  ad = CRAdReceiver2::quorlisToAdvertisement(
      resolvedInstance(name, {{"10.0.1.8", 2}, {"fd00::2", 3}}, text), "tcp://fd00.0.0.0.0.0.0.1:3");
  ASSERT_TRUE(ad);
  EXPECT_EQ(addressOf(ad), "tcp://fd00.0.0.0.0.0.0.2:3") << "not the first entry, of IPv4";
  // The address kept here is not among those resolved. It comes from the second argument, and the
  // protocol info has to follow it, not the IPv4 entry that supplied the text.
  ad = CRAdReceiver2::quorlisToAdvertisement(
      resolvedInstance(name, {{"10.0.1.8", 2}}, text), "tcp://fd00.0.0.0.0.0.0.1:3");
  ASSERT_TRUE(ad);
  EXPECT_EQ(addressOf(ad), "tcp://fd00.0.0.0.0.0.0.1:3");
  EXPECT_EQ(ad->serviceNetProtocolInfo()->getStringRef(), "ipv6");
}

TEST(QuorlisReceiverMapping, ALinkLocalAddressCarriesTheInterfaceItWasResolvedOn) {
  // Interface 1 is the loopback "lo" in every network namespace; 4000000 numbers none.
  const std::pair<const char*, const char*> cases[] = {
      {"fe80::203:93ff:fe4b:7c3e%1", "tcp://fe80.0.0.0.203.93ff.fe4b.7c3e%25lo:7000"},
      {"fe80::203:93ff:fe4b:7c3e%4000000", "tcp://fe80.0.0.0.203.93ff.fe4b.7c3e%254000000:7000"},
      {"fe80::203:93ff:fe4b:7c3e", "tcp://fe80.0.0.0.203.93ff.fe4b.7c3e:7000"},
      {"febf::1%1", "tcp://febf.0.0.0.0.0.0.1%25lo:7000"},
      {"fd00::1%1", "tcp://fd00.0.0.0.0.0.0.1:7000"},  // needs no zone
  };
  // The '%' before a zone is itself written as %25 in a URL, so \"%254000000\" reads as %25
  // followed by 4000000. An interface with a name gives the name, otherwise the number is used.
  // The link-local range is fe80::/10, the first ten bits, so febf::1 belongs to it and fd00::1
  // does not.
  for (const auto& [resolved, expected] : cases) {
    SCOPED_TRACE(resolved);
    const sockaddr_storage address = socketAddress(resolved, 7000);
    // Starts as false, so the true expected below was set by the call.
    bool ipv6 = false;
    EXPECT_EQ(CRAdReceiver2::addressText(reinterpret_cast<const sockaddr*>(&address), ipv6),
              expected);
    EXPECT_TRUE(ipv6);
    EXPECT_TRUE(CRAdReceiver2::isIPv6URL(expected));
  }

  // In the record: a URL whose host a client reads as the address with its zone, and so
  // connects through the interface of the resolution, not the first one of the host.
  const std::string name = uniqueName(kID1);
  const std::string text = textOf(record(kID1));
  CAdvertisementRef ad = CRAdReceiver2::quorlisToAdvertisement(
      resolvedInstance(name, {{"fe80::203:93ff:fe4b:7c3e%1", 7000}}, text));
  ASSERT_TRUE(ad);
  const CURLRef url = ad->serviceAddress();
  ASSERT_TRUE(url->validURL());
  // The host name comes back with the escape undone: %25lo in the URL is %lo here.
  EXPECT_EQ(url->getHostName()->getStringRef(), "fe80.0.0.0.203.93ff.fe4b.7c3e%lo");
  EXPECT_EQ(url->getPortNumber(), 7000);
  EXPECT_EQ(ad->serviceNetProtocolInfo()->getStringRef(), "ipv6");
  // Laid out like Linux's if_inet6 table: address, then in hexadecimal the interface index, prefix
  // length, scope and flags, then the name. eth0 comes first and has a link-local address, so
  // choosing the first such interface would give 2 and not the expected 1.
  const std::string table =
      "fe800000000000000000000000000002 02 40 20 80 eth0\n"
      "00000000000000000000000000000001 01 80 10 80 lo\n";
  std::string host;
  std::uint32_t scopeID = 0;
  // Follows a client's path: the dotted host becomes colon text, then the zone is split off and
  // looked up in the table, leaving the bare address and the index.
  ASSERT_TRUE(CIPv6Scope::scopeFor(CDOClient::ipv6Text(url->getHostName()->getStringRef()), table,
                                   host, scopeID));
  EXPECT_EQ(host, "fe80:0:0:0:203:93ff:fe4b:7c3e");
  EXPECT_EQ(scopeID, 1u) << "the interface of the resolution, not eth0";

  // The same address on two links is two addresses: the one in use stays.
  ad = CRAdReceiver2::quorlisToAdvertisement(
      resolvedInstance(name, {{"fe80::203:93ff:fe4b:7c3e%4000000", 7000},
                              {"fe80::203:93ff:fe4b:7c3e%1", 7000}}, text),
      "tcp://fe80.0.0.0.203.93ff.fe4b.7c3e%25lo:7000");
  ASSERT_TRUE(ad);
  // The address in use is the second of the two entries, so taking the first one would give the
  // zone 4000000 instead.
  EXPECT_EQ(addressOf(ad), "tcp://fe80.0.0.0.203.93ff.fe4b.7c3e%25lo:7000");
}

TEST(QuorlisReceiverMapping, IDAndNameFromTheTextElseFromTheInstanceName) {
  // The text carries no ID (as the advertiser sends it): both come from the instance name.
  CAdvertisementRef ad = CRAdReceiver2::quorlisToAdvertisement(
      resolvedInstance(uniqueName(kID1, "render"), {{"10.0.1.7", 1}}, textOf(record(kID1))));
  ASSERT_TRUE(ad);
  // The ID and the kind have different sources: the kind stands in the text alone, so the record
  // is put together from both.
  EXPECT_EQ(ad->serviceID()->getStringRef(), kID1);
  EXPECT_EQ(ad->serviceName()->getStringRef(), "render");
  EXPECT_EQ(ad->serviceKind()->getStringRef(), "kavra.render");

  // A text with ID and name keeps them.
  CAdvertisementRef full = record(kID2, "own name");
  // This text is written without the stripping step, which is where the other texts get their
  // scope, so it is set by hand.
  full->setScope(3);
  ad = CRAdReceiver2::quorlisToAdvertisement(resolvedInstance(
      uniqueName(kID1), {{"10.0.1.7", 1}}, full->toXMLString(false)->getStringRef()));
  ASSERT_TRUE(ad);
  // The instance name offers kID1 and \"render\", and both lose to what the text says.
  EXPECT_EQ(ad->serviceID()->getStringRef(), kID2);
  EXPECT_EQ(ad->serviceName()->getStringRef(), "own name");

  // A name without ID: no ID, the whole name as service name.
  CAdvertisementRef plain(new CAdvertisement(CSTR(textOf(record(kID1)))));
  // Stripping leaves the service name in the text, so it has to be cleared for the instance name
  // to be used.
  plain->setServiceName(nullptr);
  ad = CRAdReceiver2::quorlisToAdvertisement(resolvedInstance(
      "just a name", {{"10.0.1.7", 1}}, plain->toXMLString(false)->getStringRef()));
  ASSERT_TRUE(ad);
  // A missing ID does not make the record unusable at this stage; it is returned without one.
  EXPECT_FALSE(ad->serviceID());
  EXPECT_EQ(ad->serviceName()->getStringRef(), "just a name");
}

TEST(QuorlisReceiverMapping, TextsThatAreNoAdvertisementYieldNone) {
  const std::string name = uniqueName(kID1);
  // Not UTF-8, no text at all: the entry is skipped, a later one may serve.
  EXPECT_FALSE(CRAdReceiver2::quorlisToAdvertisement(
      resolvedInstance(name, {{"10.0.1.7", 1}}, "<ad \xff/>")));
  // Built by hand because the helper takes a string and cannot pass a null text.
  CQuorlisAdvertisementRef none(new CQuorlisAdvertisement(CSTR(name), CSTR(kNetworkType), nullptr));
  sockaddr_storage a = socketAddress("10.0.1.7", 1);
  none->addAddress(reinterpret_cast<sockaddr*>(&a), reinterpret_cast<sockaddr*>(&a), nullptr, false);
  EXPECT_FALSE(CRAdReceiver2::quorlisToAdvertisement(none));
  // Not an <ad> element: the walk ends with the error.
  EXPECT_THROW(CRAdReceiver2::quorlisToAdvertisement(
                   resolvedInstance(name, {{"10.0.1.7", 1}}, "<other/>")),
               ostrix::CParamException);
  // Text that cannot be parsed throws the same exception type as a wrong element, so a caller has
  // one type to handle for both.
  EXPECT_THROW(CRAdReceiver2::quorlisToAdvertisement(
                   resolvedInstance(name, {{"10.0.1.7", 1}}, "not xml")),
               ostrix::CParamException);
}

TEST(QuorlisReceiver, ScopeTwoRunsOneBrowserOneAndThreeRunTwo) {
  CInstalled fake;
  for (unsigned long scope : {1ul, 2ul, 3ul}) {
    SCOPED_TRACE(scope);
    CRAdReceiver2 receiver(scope, 100);
    const int browsers = scope == 2 ? 1 : 2;
    EXPECT_EQ(receiver.receivingThread().numBrowsers(), browsers);
    // The started condition turns 1 only with the last browser's start.
    auto& thread = receiver.receivingThread();
    // `perform` has run the function on the receiving thread by the time it returns, which is why
    // results can be read on the next line. The null browser is enough because starts and stops
    // are merely counted: one start out of two leaves the condition at 0.
    thread.perform([&] { thread.browserDidStart(nullptr); });
    EXPECT_EQ(thread.browsersStarted().get(), browsers == 1 ? 1 : 0);
    // Takes the start from above back. Left in, it would let the condition turn 1 after one of two
    // real browsers had started.
    thread.perform([&] { thread.browserDidStop(nullptr); });
    EXPECT_EQ(thread.browsersStarted().get(), 0);

    // The fake's list grows over the whole loop, so each pass counts from where it began: 0 to 2
    // for scope 1, 2 to 3 for scope 2, 3 to 5 for scope 3.
    const std::size_t before = fake->browsed().size();
    receiver.startReceiving();
    ASSERT_TRUE(thread.browsersStarted().waitFor(1, 5.0));
    EXPECT_EQ(fake->browsed().size(), before + static_cast<std::size_t>(browsers));
    EXPECT_EQ(fake->browsed()[before], kNetworkType);
    receiver.stopReceiving(true);
    // Every browser reported its stop before the stop returned.
    EXPECT_EQ(thread.browsersStarted().get(), 0);
    EXPECT_EQ(fake->network->activityCount(), 0);
  }
}

TEST(QuorlisReceiver, FollowsAdvertisementsOfTheAdvertiserFromStartToRemoval) {
  CInstalled fake;
  CRAdReceiver2 receiver(3, 100);
  CSetListener listener;
  receiver.addListener(listener, false);
  receiver.startReceiving();
  CRAdvertiser2 advertiser(3);
  advertiser.addAdvertisement(record(kID1));
  advertiser.addAdvertisement(record(kID2, "other", 7002));
  advertiser.startAdvertising();
  // The two records may arrive in separate sets, so the wait is for one set that holds both.
  ASSERT_TRUE(listener.waitFor([](const auto& ads) { return has(ads, kID1) && has(ads, kID2); }));
  const CAdvertisementRef got = listener.last().at(CSTR(kID1)).dynamicCast<CAdvertisement>();
  EXPECT_EQ(addressOf(got), "tcp://127.0.0.1:7000");
  EXPECT_EQ(got->serviceName()->getStringRef(), "render");
  // The scope is the one written by the advertiser, although the address is the loopback.
  EXPECT_EQ(got->scope(), 3u);

  advertiser.replaceAdvertisement(record(kID1, "render", 7000, 4));
  // The unique name is the same, so the new status travels as a text update of an instance already
  // being followed.
  ASSERT_TRUE(listener.waitFor(
      [](const auto& ads) { return has(ads, kID1) && ads.at(CSTR(kID1))->serviceStatus() == 4; }));
  advertiser.removeAdvertisement(record(kID1));
  // Requires kID2 as well, so a set emptied by mistake does not pass for the removal of kID1.
  ASSERT_TRUE(listener.waitFor([](const auto& ads) { return !has(ads, kID1) && has(ads, kID2); }));
  advertiser.stopAdvertising();
  ASSERT_TRUE(listener.waitFor([](const auto& ads) { return ads.empty(); }));
  receiver.stopReceiving(true);
  receiver.removeListener(listener);
}

TEST(QuorlisReceiver, FoundTwiceRemovedOnceStays) {
  CInstalled fake({{1, AF_INET, "127.0.0.1"}, {1, AF_INET6, "::1"}});
  // Port 1 of the loopback: nothing listens there, so the instance counts as gone at once.
  fake->network->addRemote(uniqueName(kID1), kNetworkType, "", 1, {textOf(record(kID1))});
  CRAdReceiver2 receiver(3, 100);
  CSetListener listener;
  receiver.addListener(listener, false);
  receiver.startReceiving();
  ASSERT_TRUE(listener.waitFor([](const auto& ads) { return has(ads, kID1); }));
  auto& thread = receiver.receivingThread();
  // A repeated find of a followed instance raises its count and starts no second resolution.
  EXPECT_EQ(fake->resolved().size(), 1u) << "two finds, one resolution";
  // Makes a new object for each removal, so the thread must match instances by their names and not
  // by the object it was given when they were found.
  auto instance = [] {
    return CQuorlisAdvertisementRef(
        new CQuorlisAdvertisement(CSTR(uniqueName(kID1)), CSTR(kNetworkType), CSTR("local.")));
  };
  const int before = listener.updates();
  std::size_t following = 0;
  // Found twice, the instance needs two removals: the first leaves one instance followed, the
  // second leaves none. The number is read inside the same function, on the thread that changes
  // it.
  thread.perform([&] {
    thread.didRemoveService(instance(), false);
    following = thread.resolvingCount();
  });
  EXPECT_EQ(following, 1u);
  EXPECT_TRUE(has(listener.last(), kID1));
  // An unchanged count shows that listeners were not even handed an identical set.
  EXPECT_EQ(listener.updates(), before);
  thread.perform([&] {
    thread.didRemoveService(instance(), false);
    following = thread.resolvingCount();
  });
  EXPECT_EQ(following, 0u);
  EXPECT_TRUE(listener.waitFor([](const auto& ads) { return !has(ads, kID1); }));
  receiver.stopReceiving(true);
}

TEST(QuorlisReceiver, AnInstanceGoneWhileItsServiceListensIsKeptUntilItComesBack) {
  // What a responder restart on the advertising host looks like: the instance goes without a
  // removal record while its service still accepts connections, and comes back.
  const int listening = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the system choose a free port, which is read back below, so the test does not
  // depend on a fixed port being unused.
  sockaddr_storage bound = socketAddress("127.0.0.1", 0);
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&bound), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(listen(listening, 8), 0);
  // An in and out value: it must hold the size of the buffer before the call.
  socklen_t length = sizeof bound;
  getsockname(listening, reinterpret_cast<sockaddr*>(&bound), &length);
  const uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  CInstalled fake;
  const std::string name = uniqueName(kID1);
  fake->network->addRemote(name, kNetworkType, "", port, {textOf(record(kID1))});
  CRAdReceiver2 receiver(3, 100);
  CSetListener listener;
  receiver.addListener(listener, false);
  receiver.startReceiving();
  ASSERT_TRUE(listener.waitFor([](const auto& ads) { return has(ads, kID1); }));
  // Remembers how many sets came before the disappearance; the check at the end starts from this
  // index in the history.
  const int updates = listener.updates();
  fake->network->removeRemote(name, kNetworkType, "");
  // The check of the address answers (the connection is accepted, so it waits in the
  // listener's queue); the record is still there and nobody was told anything.
  pollfd ready{listening, POLLIN, 0};
  // The socket becomes readable when a connection waits on it. This holds the test until the
  // receiver has really tried the address, so the instance does not come back before the check was
  // made.
  ASSERT_EQ(poll(&ready, 1, 5000), 1);
  EXPECT_TRUE(has(listener.last(), kID1));
  fake->network->addRemote(name, kNetworkType, "", port, {textOf(record(kID1))});
  auto& thread = receiver.receivingThread();
  // Starts at 1 so that the loop asks at least once and a timeout counts as a failure.
  std::size_t pendingGone = 1;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pendingGone && std::chrono::steady_clock::now() < deadline) {
    thread.perform([&] { pendingGone = thread.resolvingCount() == 1 ? 0 : 1; });
  }
  EXPECT_EQ(pendingGone, 0u);
  // Every set handed over since held the record: the service never went away for listeners.
  const auto history = listener.history();
  for (std::size_t i = static_cast<std::size_t>(updates); i < history.size(); ++i)
    EXPECT_EQ(history[i], std::vector<std::string>{kID1});
  EXPECT_TRUE(has(listener.last(), kID1));

  // Gone with the service closed: removed at once, without waiting out the hold.
  close(listening);
  fake->network->removeRemote(name, kNetworkType, "");
  EXPECT_TRUE(listener.waitFor([](const auto& ads) { return !has(ads, kID1); }));
  receiver.stopReceiving(true);
}

TEST(QuorlisReceiver, ABurstOfFindsStartsResolvingAtItsEndInArrivalOrder) {
  CInstalled fake;
  // Added as 2, 1, 3, which is not the order of the IDs, so sorting them would fail the comparison
  // further down.
  for (const std::string& id : {kID2, kID1, kID3})
    fake->network->addRemote(uniqueName(id), kNetworkType, "", 7000, {textOf(record(id))});
  // This receiver is never started, so no browser reports anything and the finds handed in below
  // are the whole burst.
  CRAdReceiver2 receiver(2, 100);
  auto& thread = receiver.receivingThread();
  auto instance = [](const std::string& id) {
    return CQuorlisAdvertisementRef(
        new CQuorlisAdvertisement(CSTR(uniqueName(id)), CSTR(kNetworkType), CSTR("local.")));
  };
  // True as the second argument announces that more follows, so both finds are only collected and
  // nothing is resolved yet.
  thread.perform([&] {
    thread.didFindService(instance(kID2), true);
    thread.didFindService(instance(kID1), true);
  });
  EXPECT_TRUE(fake->resolved().empty());
  thread.perform([&] { thread.didFindService(instance(kID3), false); });
  // Can be compared without waiting: the resolutions begin inside the call that ends the burst.
  EXPECT_EQ(fake->resolved(),
            (std::vector<std::string>{uniqueName(kID2), uniqueName(kID1), uniqueName(kID3)}));
  std::size_t following = 0;
  thread.perform([&] {
    following = thread.resolvingCount();
    // Drops the three instances on the thread that follows them, as no stop will do it for a
    // receiver that was not started. The count is taken first.
    thread.cleanup();
  });
  EXPECT_EQ(following, 3u);
}

TEST(QuorlisReceiver, RemovesByFullNameWhenTheNameCarriesNoID) {
  CInstalled fake;
  CAdvertisementRef full = record(kID1);
  // The ID has to come from the text here, since \"plain name\" contains none; that is why the
  // complete record is sent and not a stripped one.
  full->setScope(3);
  fake->network->addRemote("plain name", kNetworkType, "", 1,
                           {full->toXMLString(false)->getStringRef()});
  CRAdReceiver2 receiver(3, 100);
  CSetListener listener;
  receiver.addListener(listener, false);
  receiver.startReceiving();
  ASSERT_TRUE(listener.waitFor([](const auto& ads) { return has(ads, kID1); }));
  // The removal names just the instance, while the record is listed under the ID from its text.
  // The receiver has to remember which instance brought which record.
  fake->network->removeRemote("plain name", kNetworkType, "");
  ASSERT_TRUE(listener.waitFor([](const auto& ads) { return ads.empty(); }));
  receiver.stopReceiving(true);
}

TEST(QuorlisReceiver, BadInstancesYieldNothingAndDisturbNoOther) {
  CInstalled fake;
  CAdvertisementRef future = CRAdvertiser2::_stripAdvertisement(*record(kID2), 3);
  // Well formed in all other respects, so the version 3.0 is what keeps this record out.
  future->setVersion(3, 0);
  CAdvertisementRef foreign = CRAdvertiser2::_stripAdvertisement(*record(kID3), 1);
  fake->network->addRemote("not an ad-" + kID1, kNetworkType, "", 7000, {"<other/>"});
  fake->network->addRemote(uniqueName(kID2), kNetworkType, "", 7000,
                           {future->toXMLString(false)->getStringRef()});
  // 0xC3 begins a two-byte UTF-8 sequence and 0x28 cannot continue it, so this text is not valid
  // UTF-8.
  fake->network->addRemote("bad text-" + kID1, kNetworkType, "", 7000, {"<ad \xc3\x28/>"});
  fake->network->addRemote(uniqueName("44444444-4444-4444-4444-444444444444"), kNetworkType, "",
                           7000, {textOf(record("44444444-4444-4444-4444-444444444444"))});
  CRAdReceiver2 receiver(2, 100);  // the fake's addresses are this host's: scope 1 records only
  CSetListener listener;
  receiver.addListener(listener, false);
  receiver.startReceiving();
  // The good one is scope 3 on this host's address: out of scope 2 as well. Every instance is
  // resolved and none yields a record; the set stays empty.
  ASSERT_TRUE(receiver.receivingThread().browsersStarted().waitFor(1, 5.0));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Waiting for an empty set would succeed at once and prove nothing, so the test waits until all
  // four instances have been resolved.
  while (fake->resolved().size() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fake->resolved().size(), 4u);
  // Stopped before the set is examined, so no late update can follow the check.
  receiver.stopReceiving(true);
  EXPECT_TRUE(listener.last().empty());

  // Uses the same listener, whose last set was just shown to be empty, so what it holds from here
  // on comes from this receiver.
  CRAdReceiver2 local(1, 100);
  local.addListener(listener, false);
  fake->network->addRemote(uniqueName(kID3), kNetworkType, "", 7000,
                           {foreign->toXMLString(false)->getStringRef()});
  local.startReceiving();
  ASSERT_TRUE(listener.waitFor([](const auto& ads) {
    return has(ads, "44444444-4444-4444-4444-444444444444") && has(ads, kID3);
  }));
  // Five instances are on the network by now. Two have unusable texts and one has version 3.0,
  // which leaves 2.
  EXPECT_EQ(listener.last().size(), 2u);  // the bad ones and the future version are not there
  local.stopReceiving(true);
  local.removeListener(listener);
}

TEST(QuorlisReceiver, FollowsAtMostTheConfiguredNumberOfInstances) {
  CInstalled fake;
  for (const std::string& id : {kID1, kID2, kID3})
    fake->network->addRemote(uniqueName(id), kNetworkType, "", 7000, {textOf(record(id))});
  // The second argument is the limit: two instances may be followed while three are on the
  // network.
  CRAdReceiver2 receiver(3, 2);
  CSetListener listener;
  receiver.addListener(listener, false);
  receiver.startReceiving();
  ASSERT_TRUE(listener.waitFor([](const auto& ads) { return ads.size() == 2; }));
  auto& thread = receiver.receivingThread();
  std::size_t following = 0;
  thread.perform([&] { following = thread.resolvingCount(); });
  EXPECT_EQ(following, 2u);
  // The instance over the limit is not even resolved, rather than resolved and then dropped. Which
  // of the three it is stays open here.
  EXPECT_EQ(fake->resolved().size(), 2u);
  receiver.stopReceiving(true);
}

// --- The address a dual-stack instance keeps --------------------------------------------------

TEST(QuorlisReceiver, ADualStackInstanceKeepsItsAddressFamily) {
  // Passes a function that makes a new receiver on each call, so one case run by the table cannot
  // leave state behind in the next.
  test::CDualStackAddressTable::run([] { return IAdReceiverRef(new CRAdReceiver2(3, 100)); },
                                    uniqueName(kID1), kNetworkType, kID1,
                                    [](unsigned long status) {
                                      // The status is the one thing that varies between the texts.
                                      // ID and name stay the same, so each text belongs to the
                                      // instance named above.
                                      return textOf(record(kID1, "render", 7000, status));
                                    });
}
