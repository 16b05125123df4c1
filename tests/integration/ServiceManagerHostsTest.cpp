// The service manager end to end on isolated test hosts: a process on one host advertises over
// multicast, a service manager on another host turns what arrives into available, changed and
// unavailable events, each exactly once.
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "Advertising/CAdvertisement.h"
#include "Advertising/IAdvertiser.h"
#include "ServiceManager/IServiceManager.h"
#include "support/CTestAgent.h"
#include "support/CTestHosts.h"
#include "support/ServiceManagerAgent.h"

using namespace kavra;
using namespace kavra::test;
using namespace std::chrono_literals;

namespace {

IAdvertisementRef serviceRecord(const std::string& id, const std::string& host,
                                unsigned long status) {
  return IAdvertisement::New(ostrix::CSTR(id), ostrix::CSTR("svc-" + id),
                             ostrix::CSTR("kavra.render"), ostrix::CSTR("a test service"),
                             nullptr, nullptr, status,
                             CURL::New(("tcp://" + host + ":7000").c_str()), false, -1);
}

// Prints every event of the manager as one line.
class CPrintingListener : public IServiceManager::Listener {
 public:
  bool serviceAvailable(const IAdvertisementRef& ad) override {
    agentSay("available " + describe(ad));
    return false;
  }
  void serviceUnavailable(const IAdvertisementRef& ad) override {
    agentSay("unavailable " + ad->serviceID()->getStringRef());
  }
  void serviceChanged(const IAdvertisementRef& ad) override { agentSay("changed " + describe(ad)); }

 private:
  static std::string describe(const IAdvertisementRef& ad) {
    return ad->serviceID()->getStringRef() + " status=" + std::to_string(ad->serviceStatus());
  }
};

std::size_t countLines(const std::string& output, const std::string& line) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = output.find(line + "\n", at)) != std::string::npos; ++at) {
    if (at == 0 || output[at - 1] == '\n') ++count;
  }
  return count;
}

}  // namespace

// args: kind interval address ID... Advertises one record per ID (status 0, address
// tcp://ADDRESS:7000) with an advertiser of the given kind (scope 3) and prints "advertising".
// Commands on standard input: "status ID N" replaces the record with one of status N ("replaced
// ID"), "remove ID" ("removed ID"), "quit".
KAVRA_TEST_AGENT(smAdvertiser) {
  const auto kind = static_cast<IAdvertisement::AdvertisementKind>(std::stoi(args.at(0)));
  IAdvertiserRef advertiser =
      IAdvertiser::New(kind, 3, std::stod(args.at(1)), IServiceManager::kMulticastAddress,
                       IServiceManager::kMulticastPort);
  const std::string& address = args.at(2);
  for (std::size_t i = 3; i < args.size(); ++i) {
    advertiser->addAdvertisement(serviceRecord(args[i], address, 0));
  }
  advertiser->startAdvertising();
  agentSay("advertising");
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("status ", 0) == 0) {
      const auto space = line.rfind(' ');
      const std::string id = line.substr(7, space - 7);
      advertiser->replaceAdvertisement(serviceRecord(id, address, std::stoul(line.substr(space))));
      agentSay("replaced " + id);
    } else if (line.rfind("remove ", 0) == 0) {
      advertiser->removeAdvertisement(serviceRecord(line.substr(7), address, 0));
      agentSay("removed " + line.substr(7));
    } else if (line == "quit") {
      break;
    }
  }
  advertiser->stopAdvertising();
  return 0;
}

// args: kind updateFrequency agingThreshold. A service manager of the given kind (scope 3) on
// its own receiver, tuned in to "kavra.", printing "default-kind K" (the configured default
// kind), then every event ("available ID status=N", "changed ID status=N", "unavailable ID")
// once it prints "listening". Ends when its standard input ends.
KAVRA_TEST_AGENT(smManager) {
  agentSay("default-kind " + std::to_string(IAdvertisement::kDefaultAdvertisementKind));
  const auto kind = static_cast<IAdvertisement::AdvertisementKind>(std::stoi(args.at(0)));
  IServiceManagerRef manager = IServiceManager::New(
      kind, 3, ostrix::CSTR("kavra."), std::stod(args.at(1)), std::stod(args.at(2)));
  CPrintingListener listener;
  return listenUntilInputEnds(*manager, listener, true);
}

TEST(ServiceManagerHosts, EventsFollowAServiceOnAnotherHostExactlyOnce) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2, {.avahi = false});
  // Multicast: a broadcast and a reading pass every 0.2 s, records dropped after 2 s unheard.
  auto manager = hosts.startAgent(2, "smManager", {"2", "0.2", "2"});
  ASSERT_TRUE(manager->waitForLine("listening", 10s)) << manager->report();
  auto advertiser = hosts.startAgent(
      1, "smAdvertiser", {"2", "0.2", hosts.host(1).ipv4, "rec-a", "rec-b", "rec-c"});
  ASSERT_TRUE(advertiser->waitForLine("advertising", 10s)) << advertiser->report();
  for (const char* id : {"rec-a", "rec-b", "rec-c"}) {
    ASSERT_TRUE(manager->waitForLine(std::string("available ") + id + " status=0", 20s))
        << manager->report();
  }

  advertiser->send("status rec-b 4\n");
  ASSERT_TRUE(manager->waitForLine("changed rec-b status=4", 20s)) << manager->report();

  advertiser->send("remove rec-c\n");
  ASSERT_TRUE(advertiser->waitForLine("removed rec-c", 10s)) << advertiser->report();
  ASSERT_TRUE(manager->waitForLine("unavailable rec-c", 20s)) << manager->report();

  // Killed, the advertiser sends no removal: its services go when the aging threshold passes.
  advertiser->kill(SIGKILL);
  ASSERT_TRUE(advertiser->wait(10s));
  ASSERT_TRUE(manager->waitForLine("unavailable rec-a", 20s)) << manager->report();
  ASSERT_TRUE(manager->waitForLine("unavailable rec-b", 20s)) << manager->report();

  // Dozens of passes brought the same records again and again: each event came exactly once.
  const std::string output = manager->output();
  for (const char* id : {"rec-a", "rec-b", "rec-c"}) {
    EXPECT_EQ(countLines(output, std::string("available ") + id + " status=0"), 1u) << output;
    EXPECT_EQ(countLines(output, std::string("unavailable ") + id), 1u) << output;
  }
  EXPECT_EQ(countLines(output, "changed rec-b status=4"), 1u) << output;
  EXPECT_EQ(output.find("changed rec-a"), std::string::npos) << output;
  EXPECT_EQ(output.find("changed rec-c"), std::string::npos) << output;
  EXPECT_LT(output.find("unavailable rec-c"), output.find("unavailable rec-a")) << output;
}
