// The net-service advertiser and receiver between isolated test hosts: the same unique name
// advertised on two hosts is renamed " 2" on the second and both are seen on a third; records
// cross between this pair and the DNS-SD pair both ways and arrive equal.
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Advertising/CAdReceiver.h"
#include "Advertising/CAdvertiser.h"
#include "Advertising/IAdvertisement.h"
#include "support/CTestAgent.h"
#include "support/CTestHosts.h"

using namespace kavra;
using namespace kavra::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kKind = "kavra.netservice.hosts";
const char* const kIDA = "aaaaaaaa-1111-1111-1111-111111111111";
const char* const kIDB = "bbbbbbbb-2222-2222-2222-222222222222";
// Long enough that the text record is more than one TXT string.
const std::string kDescription = "a net-service test service" + std::string(300, '.');

// "ad ID|name|kind|description|address": what a receiver holds of a record.
std::string lineOf(const IAdvertisement& ad) {
  auto text = [](const ostrix::CStringRef& s) { return s ? s->getStringRef() : "<null>"; };
  return "ad " + text(ad.serviceID()) + "|" + text(ad.serviceName()) + "|" +
         text(ad.serviceKind()) + "|" + text(ad.serviceDescription()) + "|" +
         (ad.serviceAddress() ? text(ad.serviceAddress()->getString()) : "<null>");
}

IAdvertisementRef serviceRecord(const std::string& id, const std::string& name,
                                const std::string& host) {
  return IAdvertisement::New(ostrix::CSTR(id), ostrix::CSTR(name), ostrix::CSTR(kKind),
                             ostrix::CSTR(kDescription), nullptr, nullptr, 0,
                             CURL::New(("tcp://" + host + ":7000").c_str()), false, -1);
}

// Prints lineOf each record of a set that it has not printed before.
class CLinePrinter : public IAdReceiver::Listener {
 public:
  void adUpdate(const AdvertisementMap& ads) override {
    std::lock_guard lock(_mutex);
    for (const auto& [id, ad] : ads) {
      const std::string line = lineOf(*ad);
      if (_printed.insert(line).second) agentSay(line);
    }
  }

 private:
  std::mutex _mutex;
  std::set<std::string> _printed;
};

bool netPair(const std::string& pair) { return pair == "net"; }

}  // namespace

// args: PAIR ID NAME ADDRESS. Advertises one record (address tcp://ADDRESS:7000) with the
// advertiser of PAIR ("net": the net-service advertiser, "dns": the DNS-SD one), prints
// "advertising", and withdraws it when its standard input ends.
KAVRA_TEST_AGENT(nsAdvertise) {
  IAdvertiserRef advertiser =
      netPair(args.at(0)) ? CAdvertiser::NewQuorlisAdvertiser(3)
                          : IAdvertiser::New(IAdvertisement::kQuorlisAdKind, 3, 0, 0, 0);
  advertiser->addAdvertisement(serviceRecord(args.at(1), args.at(2), args.at(3)));
  advertiser->startAdvertising();
  agentSay("advertising");
  for (std::string line; std::getline(std::cin, line);) {
  }
  advertiser->stopAdvertising();
  return 0;
}

// args: PAIR. Receives records of kKind with the receiver of PAIR and prints each (lineOf) as
// it first holds it; ends when its standard input ends.
KAVRA_TEST_AGENT(nsReceive) {
  IAdReceiverRef receiver =
      netPair(args.at(0)) ? CAdReceiver::NewQuorlisAdReceiver(3)
                          : IAdReceiver::New(IAdvertisement::kQuorlisAdKind, 3, 5, 30, 0, 0);
  receiver->tuneInService(ostrix::CSTR(kKind));
  CLinePrinter printer;
  receiver->addListener(printer, false);
  receiver->startReceiving();
  agentSay("receiving");
  for (std::string line; std::getline(std::cin, line);) {
  }
  receiver->stopReceiving(true);
  receiver->removeListener(printer);
  return 0;
}

TEST(NetServiceTransportHosts, TheSameUniqueNameOnASecondHostIsRenamedAndBothAreSeen) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(3);
  auto browser = hosts.startAgent(3, "netservice", {"browse"});
  const std::string name = std::string("render-") + kIDA;
  const std::string renamed = std::string("render 2-") + kIDA;
  auto first = hosts.startAgent(1, "nsAdvertise", {"net", kIDA, "render", hosts.host(1).ipv4});
  ASSERT_TRUE(first->waitForLine("advertising", 10s)) << first->report();
  ASSERT_TRUE(browser->waitForLine("found " + name, 10s)) << browser->report();
  auto second = hosts.startAgent(2, "nsAdvertise", {"net", kIDA, "render", hosts.host(2).ipv4});
  ASSERT_TRUE(second->waitForLine("advertising", 10s)) << second->report();
  EXPECT_TRUE(browser->waitForLine("found " + renamed, 15s)) << browser->report();
  // The renamed record names its service as it is published; the first keeps its name.
  EXPECT_TRUE(browser->waitForOutput("resolved " + renamed + " port 7000 text <ad", 10s))
      << browser->report();
  EXPECT_NE(browser->valueOfLine("resolved " + renamed).find("name=\"render 2\""),
            std::string::npos)
      << browser->report();
  EXPECT_NE(browser->valueOfLine("resolved " + name).find("name=\"render\""), std::string::npos)
      << browser->report();
}

TEST(NetServiceTransportHosts, RecordsCrossBetweenThePairsBothWaysAndArriveEqual) {
  KAVRA_REQUIRE_TEST_HOSTS();
  // IPv4 only: both receivers then take the one address there is.
  CTestHosts hosts(3, CTestHostsOptions{.ipv6 = false});
  auto netReceiver = hosts.startAgent(3, "nsReceive", {"net"});
  auto dnsReceiver = hosts.startAgent(3, "nsReceive", {"dns"});
  ASSERT_TRUE(netReceiver->waitForLine("receiving", 10s)) << netReceiver->report();
  ASSERT_TRUE(dnsReceiver->waitForLine("receiving", 10s)) << dnsReceiver->report();
  auto netAdvertiser =
      hosts.startAgent(1, "nsAdvertise", {"net", kIDA, "from-net", hosts.host(1).ipv4});
  auto dnsAdvertiser =
      hosts.startAgent(2, "nsAdvertise", {"dns", kIDB, "from-dns", hosts.host(2).ipv4});
  const std::string lineA = lineOf(*serviceRecord(kIDA, "from-net", hosts.host(1).ipv4));
  const std::string lineB = lineOf(*serviceRecord(kIDB, "from-dns", hosts.host(2).ipv4));
  for (CTestProcess* receiver : {netReceiver.get(), dnsReceiver.get()}) {
    EXPECT_TRUE(receiver->waitForLine(lineA, 15s)) << lineA << "\n" << receiver->report();
    EXPECT_TRUE(receiver->waitForLine(lineB, 15s)) << lineB << "\n" << receiver->report();
    EXPECT_EQ(receiver->linesStartingWith("ad ").size(), 2u) << receiver->report();
  }
}
