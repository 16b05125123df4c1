// Test hosts in two subnets joined by a router host: what crosses the router (unicast, and mDNS
// through the reflector of the router's avahi-daemon) and what stays on its link (multicast,
// mDNS without the reflector); then kavra's own services with the default kind (DNS-SD) found,
// used, captured and withdrawn across the router, and a link-local address used through the
// router's link it was found on.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Advertising/IAdvertisement.h"
#include "DOService/Service/IDOService.h"
#include "support/CaptureChecks.h"
#include "support/CTestHosts.h"

using namespace kavra;
using namespace kavra::test;
using namespace std::chrono_literals;

namespace {

const char* const kGroup = "226.45.45.45";
const char* const kPort = "1334";
const char* const kType = "_kavra-subnets._tcp";

// avahi-browse --parsable lines of a resolved service of kType on eth0.
std::string resolvedLine(const std::string& name, const std::string& protocol,
                         const std::string& host, const std::string& address) {
  return "=;eth0;" + protocol + ";" + name + ";" + kType + ";local;" + host + ".local;" + address +
         ";4711;\"k=v\"";
}

// What the agents serviceWatcher and serviceClient (DOServiceHostsTest.cpp) work with.
const char* const kServiceKind = "kavra.example.hosts";
const char* const kAccessKey = "open sesame";

std::string exampleService() { return std::string(KAVRA_BINARY_DIR) + "/examples/ExampleService"; }
std::string kavraCommand() { return std::string(KAVRA_BINARY_DIR) + "/tools/kavra/kavra"; }

// Publishes a service of kType on a host (or the router) and waits until avahi has it.
CTestProcessPtr publish(const CTestHosts& hosts, int index, const std::string& name) {
  auto publisher = hosts.start(index, {"avahi-publish", "-s", name, kType, "4711", "k=v"});
  EXPECT_TRUE(publisher->waitForOutput("Established under name '" + name + "'", 20s,
                                       CTestProcess::Stream::kErrors))
      << publisher->report();
  return publisher;
}

}  // namespace

TEST(SubnetHosts, SubnetsAreJoinedByTheRouterAloneAndMulticastStaysOnItsLink) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(4, {.avahi = false, .subnets = 2});
  ASSERT_EQ(hosts.subnets(), 2);
  EXPECT_NE(hosts.bridgePid(1), hosts.bridgePid(2));
  const char* const ipv4[] = {"198.18.0.1", "198.18.0.2", "198.18.1.3", "198.18.1.4"};
  const char* const ipv6[] = {"fd00:6b76::1", "fd00:6b76::2", "fd00:6b76:0:1::3", "fd00:6b76:0:1::4"};
  for (int k = 1; k <= 4; ++k) {
    const CTestHost& h = hosts.host(k);
    EXPECT_EQ(h.subnet, k <= 2 ? 1 : 2);
    EXPECT_EQ(h.ipv4, ipv4[k - 1]);
    EXPECT_EQ(h.ipv6, ipv6[k - 1]);
  }
  const CTestRouter& router = hosts.router();
  EXPECT_EQ(router.name, "kavra-router");
  EXPECT_EQ(router.ipv4, (std::vector<std::string>{"198.18.0.254", "198.18.1.254"}));
  EXPECT_EQ(router.ipv6, (std::vector<std::string>{"fd00:6b76::254", "fd00:6b76:0:1::254"}));
  EXPECT_FALSE(router.reflector) << "no avahi, no reflector";

  // The other subnet through the router, and still no default route anywhere.
  auto routes = hosts.run(3, {"ip", "-4", "route", "show"});
  EXPECT_EQ(routes->output(),
            "198.18.0.0/15 via 198.18.1.254 dev eth0 \n"
            "198.18.1.0/24 dev eth0 proto kernel scope link src 198.18.1.3 \n"
            "224.0.0.0/4 dev eth0 scope link \n")
      << routes->report();
  auto routes6 = hosts.run(3, {"ip", "-6", "route", "show", "fd00:6b76::/48"});
  EXPECT_EQ(routes6->output().rfind("fd00:6b76::/48 via fd00:6b76:0:1::254 dev eth0 ", 0), 0u)
      << routes6->report();
  auto forwarding = hosts.run(CTestHosts::kRouter,
                              {"cat", "/proc/sys/net/ipv4/ip_forward", "/proc/sys/net/ipv6/conf/all/forwarding"});
  EXPECT_EQ(forwarding->output(), "1\n1\n") << forwarding->report();
  for (int index : {CTestHosts::kRouter, 1, 3}) {
    auto defaults = hosts.run(index, {"bash", "-c", "ip -4 route show default; ip -6 route show default"});
    EXPECT_TRUE(defaults->succeeded()) << defaults->report();
    EXPECT_EQ(defaults->output(), "") << "index " << index;
  }

  // Unicast crosses both ways, over IPv4 and IPv6, by address and by name (a TCP connection
  // refused by the peer's closed port proves that the packets went there and back).
  auto v4 = hosts.run(3, {"bash", "-c", "exec 3<>/dev/tcp/kavra-h1/9 || echo refused"});
  EXPECT_EQ(v4->output(), "refused\n") << v4->report();
  auto v6 = hosts.run(1, {"bash", "-c", "exec 3<>/dev/tcp/fd00:6b76:0:1::4/9 || echo refused"});
  EXPECT_EQ(v6->output(), "refused\n") << v6->report();

  // Multicast does not (the library sends with time-to-live 1, and the kernel forwards no
  // multicast without a multicast routing daemon anyway). Host 2 hears host 1's datagrams;
  // host 3 hears only host 4's, sent after host 2 had heard host 1's: had the router passed
  // them on, they would have reached host 3 first.
  auto near = hosts.startAgent(2, "multicastReceive", {kGroup, kPort, "marker"});
  auto far = hosts.startAgent(3, "multicastReceive", {kGroup, kPort, "marker"});
  ASSERT_TRUE(near->waitForLine("listening on 1 interfaces", 10s)) << near->report();
  ASSERT_TRUE(far->waitForLine("listening on 1 interfaces", 10s)) << far->report();
  auto sender = hosts.startAgent(1, "multicastSend", {kGroup, kPort, "1:first", "1:marker"});
  ASSERT_TRUE(near->wait(25s));
  EXPECT_EQ(near->output(),
            "listening on 1 interfaces\ngot first from 198.18.0.1\ngot marker from 198.18.0.1\n");
  auto local = hosts.startAgent(4, "multicastSend", {kGroup, kPort, "1:marker"});
  ASSERT_TRUE(far->wait(25s));
  EXPECT_EQ(far->output(), "listening on 1 interfaces\ngot marker from 198.18.1.4\n");
  EXPECT_TRUE(sender->wait(10s) && sender->succeeded()) << sender->report();
  EXPECT_TRUE(local->wait(10s) && local->succeeded()) << local->report();
}

TEST(SubnetHosts, TheReflectorCarriesAServiceAndItsWithdrawalToTheOtherSubnet) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2, {.subnets = 2});
  ASSERT_TRUE(hosts.router().reflector);
  auto browser = hosts.start(2, {"avahi-browse", "--resolve", "--parsable", kType});
  auto publisher = publish(hosts, 1, "kavra subnets");
  // Resolved on subnet B with its subnet-A addresses.
  EXPECT_TRUE(browser->waitForLine(resolvedLine("kavra\\032subnets", "IPv4", "kavra-h1", "198.18.0.1"), 20s))
      << browser->report();
  EXPECT_TRUE(browser->waitForLine(resolvedLine("kavra\\032subnets", "IPv6", "kavra-h1", "fd00:6b76::1"), 20s))
      << browser->report();
  // Ended, the publisher says goodbye, and the goodbye is reflected too.
  publisher->kill(SIGTERM);
  ASSERT_TRUE(publisher->wait(10s));
  EXPECT_TRUE(browser->waitForLine("-;eth0;IPv4;kavra\\032subnets;" + std::string(kType) + ";local", 20s))
      << browser->report();
}

TEST(SubnetHosts, WithoutTheReflectorNoServiceCrosses) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2, {.subnets = 2, .reflector = false});
  ASSERT_FALSE(hosts.router().reflector);
  auto onA = publish(hosts, 1, "on subnet A");
  // The router's own service is on both of its links: subnet B's host sees that one.
  auto onRouter = publish(hosts, CTestHosts::kRouter, "on the router");
  // The router, on subnet A's link, has resolved the service of subnet A...
  auto atRouter = hosts.start(CTestHosts::kRouter, {"avahi-browse", "--resolve", "--parsable", kType});
  ASSERT_TRUE(atRouter->waitForLine(
      "=;eth0;IPv4;on\\032subnet\\032A;" + std::string(kType) + ";local;kavra-h1.local;198.18.0.1;4711;\"k=v\"",
      20s))
      << atRouter->report();
  // ...and a full browsing round on subnet B brings the router's service but not that one.
  auto onB = hosts.run(2, {"avahi-browse", "--resolve", "--parsable", "--terminate", kType}, 20s);
  ASSERT_TRUE(onB->succeeded()) << onB->report();
  EXPECT_NE(onB->output().find(resolvedLine("on\\032the\\032router", "IPv4", "kavra-router", "198.18.1.254")),
            std::string::npos)
      << onB->report();
  EXPECT_EQ(onB->output().find("subnet\\032A"), std::string::npos) << onB->report();
}

// ---------------------------------------------------------------------------------------------
// kavra across the router, with the default kind

class SubnetKavra : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(IAdvertisement::kDefaultAdvertisementKind, IAdvertisement::kQuorlisAdKind)
        << "the configuration makes another transport the default";
    _keyFile = std::string(KAVRA_BINARY_DIR) + "/subnet-hosts-key-" + std::to_string(getpid());
    std::ofstream(_keyFile) << kAccessKey << "\n";
  }
  void TearDown() override { std::remove(_keyFile.c_str()); }

  // The example service, advertised with the default kind; waits until it is ready.
  CTestProcessPtr startService(const CTestHosts& hosts, int index, const std::string& id) {
    auto service = hosts.start(index, {exampleService(), "--kind", kServiceKind, "--unique-id", id,
                                       "--key-file", _keyFile, "--advertise", "0"});
    EXPECT_TRUE(service->waitForLine("ready", 20s)) << service->report();
    return service;
  }

  // `kavra browse --json` on a host, for the services of kServiceKind.
  static nlohmann::json browse(const CTestHosts& hosts, int index) {
    auto listed = hosts.run(index, {kavraCommand(), "browse", "--kind", kServiceKind, "--json",
                                    "--timeout", "2"}, 30s);
    EXPECT_TRUE(listed->succeeded()) << listed->report();
    return nlohmann::json::parse(listed->output(), nullptr, false);
  }

  std::string _keyFile;
};

TEST_F(SubnetKavra, AServiceOnSubnetAIsFoundUsedAndWithdrawnOnSubnetB) {
  KAVRA_REQUIRE_TEST_HOSTS();
  // Dual-stack: each receiver on B takes the address of host 1 its instance resolved to first,
  // of either family, and keeps it (a change of address would be one more "changed" line).
  CTestHosts hosts(2, {.subnets = 2});
  const std::string id = "5E1F0A2B-0000-4000-8000-00000000AC01";
  auto watcher = hosts.startAgent(2, "serviceWatcher", {"0"});
  ASSERT_TRUE(watcher->waitForLine("listening", 10s)) << watcher->report();
  auto service = startService(hosts, 1, id);
  const std::string ipv4Address = service->valueOfLine("address ");
  ASSERT_EQ(ipv4Address.rfind("tcp://198.18.0.1:", 0), 0u) << service->report();
  const std::string port = ipv4Address.substr(ipv4Address.rfind(':'));
  const std::string ipv6Address = "tcp://" + dottedIPv6(hosts.host(1).ipv6) + port;

  // Available on subnet B, with one of its subnet-A addresses, in a service manager and in
  // kavra browse.
  const unsigned long open = IDOService::kStatusProtected | IDOService::kStatusKeyConfigured;
  ASSERT_TRUE(watcher->waitForOutput("available " + id + " ", 20s)) << watcher->report();
  const std::string address = watcher->valueOfLine("available " + id + " ");
  EXPECT_TRUE(address == ipv4Address + " " + std::to_string(open) ||
              address == ipv6Address + " " + std::to_string(open))
      << watcher->report();
  const std::string listedAddress = address.substr(0, address.find(' '));
  const nlohmann::json listed = browse(hosts, 2);
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << listed;
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_TRUE(listed[0]["address"] == ipv4Address || listed[0]["address"] == ipv6Address)
      << listed;

  // A client on B connects through the router, authenticates and captures: one change on B,
  // and one more when it lets go.
  auto owner = hosts.startAgent(2, "serviceClient",
                                {listedAddress, kAccessKey, "connect", "capture", "captured",
                                 "wait", "uncapture", "captured"});
  ASSERT_TRUE(owner->waitForLine("captured? yes", 20s)) << owner->report();
  expectCaptureAndReleaseAsOneChangeEach(*owner, *watcher, id, open);
  EXPECT_TRUE(owner->wait(10s) && owner->succeeded()) << owner->report();

  // SIGTERM on A: the service withdraws, and B learns it through the router.
  service->kill(SIGTERM);
  ASSERT_TRUE(service->wait(10s)) << service->report();
  EXPECT_TRUE(service->succeeded()) << service->report();
  EXPECT_TRUE(watcher->waitForLine("unavailable " + id, 20s)) << watcher->report();
  EXPECT_EQ(watcher->linesStartingWith("available ").size(), 1u) << watcher->report();
}

TEST_F(SubnetKavra, WithoutTheReflectorNoServiceCrosses) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2, {.subnets = 2, .reflector = false});
  const std::string onA = "5E1F0A2B-0000-4000-8000-00000000AC02";
  const std::string onRouter = "5E1F0A2B-0000-4000-8000-00000000AC03";
  auto atRouter = hosts.startAgent(CTestHosts::kRouter, "serviceWatcher", {"0"});
  auto onB = hosts.startAgent(2, "serviceWatcher", {"0"});
  ASSERT_TRUE(atRouter->waitForLine("listening", 10s)) << atRouter->report();
  ASSERT_TRUE(onB->waitForLine("listening", 10s)) << onB->report();
  // The router, on subnet A's link, sees the service of subnet A...
  auto serviceA = startService(hosts, 1, onA);
  ASSERT_TRUE(atRouter->waitForOutput("available " + onA + " ", 20s)) << atRouter->report();
  // ...and subnet B sees the router's own service (on both of its links), but not that one.
  auto serviceR = startService(hosts, CTestHosts::kRouter, onRouter);
  ASSERT_TRUE(onB->waitForOutput("available " + onRouter + " ", 20s)) << onB->report();
  const nlohmann::json listed = browse(hosts, 2);
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << listed;
  EXPECT_EQ(listed[0]["id"], onRouter);
  EXPECT_EQ(onB->output().find(onA), std::string::npos) << onB->report();
}

TEST_F(SubnetKavra, ALinkLocalAddressIsUsedThroughTheInterfaceItWasFoundOn) {
  KAVRA_REQUIRE_TEST_HOSTS();
  // The router has two links: eth0 (subnet A) comes first, eth1 (subnet B) has host 2. Host 2
  // keeps its link-local IPv6 address alone and its avahi-daemon speaks IPv6 only, so the
  // router resolves its service to that address, found on eth1.
  CTestHosts hosts(2, {.subnets = 2, .reflector = false});
  auto del = hosts.run(2, {"ip", "-6", "addr", "del", hosts.host(2).ipv6 + "/64", "dev", "eth0"});
  ASSERT_TRUE(del->succeeded()) << del->report();
  auto ipv6Only = hosts.run(2, {"sed", "-i",
                                "s/^use-ipv4=.*$//; s/^\\[server\\]$/[server]\\nuse-ipv4=no/",
                                "/etc/avahi/avahi-daemon.conf"});
  ASSERT_TRUE(ipv6Only->succeeded()) << ipv6Only->report();
  hosts.stopAvahi(2);
  hosts.startAvahi(2);
  const std::string id = "5E1F0A2B-0000-4000-8000-00000000AC04";
  auto watcher = hosts.startAgent(CTestHosts::kRouter, "serviceWatcher", {"0"});
  ASSERT_TRUE(watcher->waitForLine("listening", 10s)) << watcher->report();
  auto service = startService(hosts, 2, id);
  const std::string own = service->valueOfLine("address ");
  const std::string port = own.substr(own.rfind(':'));
  const std::string linkLocal = "tcp://" + dottedIPv6(hosts.host(2).linkLocal);

  // Listed with the address and the interface it was found on...
  const std::string address = linkLocal + "%25eth1" + port;
  ASSERT_TRUE(watcher->waitForOutput("available " + id + " " + address + " ", 20s))
      << watcher->report();
  // ...through which a client connects; without the zone it would go out on eth0.
  auto client = hosts.run(CTestHosts::kRouter,
                          {CTestHosts::selfPath(), "--kavra-agent=serviceClient", address,
                           kAccessKey, "connect", "uniqueid"},
                          30s);
  EXPECT_TRUE(client->succeeded()) << client->report();
  EXPECT_EQ(client->valueOfLine("uniqueid "), id) << client->report();
  auto withoutZone = hosts.run(CTestHosts::kRouter,
                               {CTestHosts::selfPath(), "--kavra-agent=serviceClient",
                                linkLocal + port, kAccessKey, "connect", "uniqueid"},
                               30s);
  EXPECT_FALSE(withoutZone->succeeded()) << withoutZone->report();
}
