// Smoke tests on isolated test hosts: the hosts themselves (addresses, daemons, the system bus,
// teardown), multicast between hosts with the base library's sockets, and DNS-SD between hosts
// with the avahi tools.
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "Ostrix/CBuffer.h"
#include "Ostrix/CInetAddress.h"
#include "Ostrix/CMulticastRcvSocket.h"
#include "Ostrix/CMulticastSendSocket.h"
#include "support/CAnyUserCopy.h"
#include "support/CTestAgent.h"
#include "support/CTestHosts.h"

using namespace kavra::test;
using namespace std::chrono_literals;
using ostrix::CBuffer;
using ostrix::CInetAddress;
using ostrix::CString;

namespace {

const char* const kGroup = "226.45.45.45";
const char* const kPort = "1334";
// A process as this machine sees it: its pid and its start time, so that a reused pid is not
// taken for the process.
struct ProcessId {
  pid_t pid;
  std::string started;
  bool operator<(const ProcessId& o) const { return pid != o.pid ? pid < o.pid : started < o.started; }
};

// Fields 3 (state) and 22 (start time in clock ticks since boot) of /proc/PID/stat.
std::pair<char, std::string> stateAndStartTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t end = text.rfind(')');
  if (end == std::string::npos) return {'X', {}};
  std::istringstream fields(text.substr(end + 2));
  std::string state, field;
  fields >> state;
  for (int i = 4; i <= 22 && fields >> field; ++i) {
  }
  return {state.empty() ? 'X' : state[0], field};
}

std::string startTime(pid_t pid) { return stateAndStartTime(pid).second; }

std::string netnsOf(pid_t pid) {
  char link[128] = {};
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// Every process whose network namespace is one of `namespaces`.
std::set<ProcessId> processesIn(const std::set<std::string>& namespaces) {
  std::set<ProcessId> result;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (namespaces.count(netnsOf(pid))) result.insert({pid, startTime(pid)});
  }
  return result;
}

// The processes and namespaces of a set of hosts, taken while they run.
std::set<ProcessId> processesOfHosts(const std::vector<pid_t>& holders) {
  std::set<std::string> namespaces;
  for (pid_t pid : holders) namespaces.insert(netnsOf(pid));
  namespaces.erase("");
  return processesIn(namespaces);
}

std::set<ProcessId> stillRunning(const std::set<ProcessId>& processes) {
  std::set<ProcessId> left;
  for (const auto& p : processes) {
    // A zombie holds no namespace any more; only its parent's reaping is left.
    auto [state, started] = stateAndStartTime(p.pid);
    if (started == p.started && state != 'Z' && state != 'X') left.insert(p);
  }
  return left;
}

// Waits (bounded) until none of `processes` runs; returns those that still do.
std::set<ProcessId> awaitGone(const std::set<ProcessId>& processes) {
  std::set<ProcessId> left = stillRunning(processes);
  for (int i = 0; i < 1000 && !left.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    left = stillRunning(left);
  }
  return left;
}

std::string describe(const std::set<ProcessId>& processes) {
  std::string text;
  for (const auto& p : processes) {
    std::ifstream cmdline("/proc/" + std::to_string(p.pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    for (char& c : args) c = c == '\0' ? ' ' : c;
    text += " [" + std::to_string(p.pid) + ": " + args + "]";
  }
  return text;
}

// The processes that hold the namespaces of a set of hosts: hosts, bridges, router.
std::vector<pid_t> holdersOf(const CTestHosts& hosts) {
  std::vector<pid_t> holders;
  for (int k = 1; k <= hosts.count(); ++k) holders.push_back(hosts.host(k).initPid);
  for (int s = 1; s <= hosts.subnets(); ++s) holders.push_back(hosts.bridgePid(s));
  if (hosts.subnets() > 1) holders.push_back(hosts.router().initPid);
  return holders;
}

// Two hosts on one link, or in two subnets joined by the router.
const CTestHostsOptions kLayouts[] = {{}, {.subnets = 2}};

std::set<std::string> interfacesOfThisNamespace() {
  std::set<std::string> names;
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (struct if_nameindex* i = list; i->if_index != 0; ++i) names.insert(i->if_name);
    ::if_freenameindex(list);
  }
  return names;
}


}  // namespace

// ---------------------------------------------------------------------------------------------
// Agents

KAVRA_TEST_AGENT(echoHost) {
  agentSay("host " + std::to_string(agentHostIndex()));
  for (const auto& a : args) agentSay("arg " + a);
  if (!agentWaitFor("go", 10s)) return 3;
  agentSay("went");
  return 0;
}

// args: group port last-text. Prints "listening", then "got TEXT from ADDRESS" for every
// datagram, and ends after the one whose text is last-text (status 1 after 20 s without it).
KAVRA_TEST_AGENT(multicastReceive) {
  ostrix::CMulticastRcvSocketRef socket(
      new ostrix::CMulticastRcvSocket(static_cast<unsigned short>(std::stoi(args.at(1)))));
  int joined = socket->joinGroup(CInetAddress(CString(args.at(0))));
  socket->setNonBlocking();
  agentSay("listening on " + std::to_string(joined) + " interfaces");
  CBuffer buffer(1400);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd in{socket->getDescriptor(), POLLIN, 0};
    ::poll(&in, 1, 100);
    CInetAddress from;
    for (long n; (n = socket->receive(buffer, buffer.getSize(), 0, &from)) > 0;) {
      std::string text = buffer.toString(static_cast<size_t>(n))->getStringRef();
      agentSay("got " + text + " from " + from.getString()->getStringRef());
      if (text == args.at(2)) return 0;
    }
  }
  return 1;
}

// args: group port, then TTL:TEXT items (TTL:TEXT@GROUP for another group). Each item has a
// socket of its own, made with its TTL value; the items are sent in order from one processor,
// so that they leave in order.
KAVRA_TEST_AGENT(multicastSend) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(static_cast<int>(::sched_getcpu()), &one);
  ::sched_setaffinity(0, sizeof one, &one);
  const auto port = static_cast<unsigned short>(std::stoi(args.at(1)));
  for (size_t i = 2; i < args.size(); ++i) {
    const int ttl = args[i].at(0) - '0';
    std::string text = args[i].substr(2), group = args.at(0);
    if (size_t at = text.find('@'); at != std::string::npos) {
      group = text.substr(at + 1);
      text.erase(at);
    }
    ostrix::CMulticastSendSocketRef socket(
        new ostrix::CMulticastSendSocket(CInetAddress(CString(group)), port, ttl));
    const CBuffer datagram{CString(text)};
    if (socket->send(datagram, datagram.getSize()) != static_cast<long>(datagram.getSize())) return 1;
  }
  agentSay("sent");
  return 0;
}

// args: group port interface-address text. Sends the text once, with time-to-live value 0,
// through the interface that has that address.
KAVRA_TEST_AGENT(multicastSendVia) {
  ostrix::CMulticastSendSocketRef socket(new ostrix::CMulticastSendSocket(
      CInetAddress(CString(args.at(0))), static_cast<unsigned short>(std::stoi(args.at(1))), 0));
  socket->setInterface(CInetAddress(CString(args.at(2))));
  const CBuffer datagram{CString(args.at(3))};
  const long sent = socket->send(datagram, datagram.getSize());
  return sent == static_cast<long>(datagram.getSize()) ? 0 : 1;
}

// args: text. Listens on the system bus for the signal org.kavra.Smoke.Ping; prints
// "listening", then "got TEXT" when a signal with that text arrives (status 1 after 10 s,
// status 2 when there is no bus).
KAVRA_TEST_AGENT(busListen) {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0) {
    std::fprintf(stderr, "no system bus: %s\n", std::strerror(-r));
    return 2;
  }
  std::string got;
  auto onSignal = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
    const char* text = nullptr;
    if (sd_bus_message_read(m, "s", &text) >= 0 && text) *static_cast<std::string*>(userdata) = text;
    return 0;
  };
  if (sd_bus_add_match(bus, nullptr, "type='signal',interface='org.kavra.Smoke',member='Ping'",
                       onSignal, &got) < 0)
    return 3;
  agentSay("listening");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got != args.at(0) && std::chrono::steady_clock::now() < deadline) {
    if (sd_bus_process(bus, nullptr) > 0) continue;
    sd_bus_wait(bus, 100000);
  }
  sd_bus_flush_close_unref(bus);
  if (got != args.at(0)) return 1;
  agentSay("got " + got);
  return 0;
}

// args: text. Broadcasts the signal org.kavra.Smoke.Ping with that text on the system bus.
KAVRA_TEST_AGENT(busSend) {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0) {
    std::fprintf(stderr, "no system bus: %s\n", std::strerror(-r));
    return 2;
  }
  int r = sd_bus_emit_signal(bus, "/org/kavra/Smoke", "org.kavra.Smoke", "Ping", "s", args.at(0).c_str());
  sd_bus_flush(bus);
  sd_bus_flush_close_unref(bus);
  return r < 0 ? 1 : 0;
}

// args: subnets. Builds two hosts (in that many subnets) with a long-running process on each,
// prints "pids" with every process of the hosts and "ready", then waits to be killed.
KAVRA_TEST_AGENT(hostsOwner) {
  CTestHosts hosts(2, {.subnets = std::stoi(args.at(0))});
  auto first = hosts.start(1, {"sleep", "1000"});
  auto second = hosts.start(2, {"sleep", "1000"});
  std::string pids = "pids";
  for (const auto& p : processesOfHosts(holdersOf(hosts)))
    pids += " " + std::to_string(p.pid) + ":" + p.started;
  agentSay(pids);
  agentSay("ready");
  agentWaitFor("never", 60s);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The hosts

TEST(TestHosts, RunsCommandsAndAgentsOnEachHost) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2, {.dbus = false});
  for (int k = 1; k <= 2; ++k) {
    auto p = hosts.run(k, {"hostname"});
    ASSERT_TRUE(p->succeeded()) << p->report();
    EXPECT_EQ(p->output(), hosts.host(k).name + "\n");
  }
  auto agent = hosts.startAgent(2, "echoHost", {"x y"});
  ASSERT_TRUE(agent->waitForLine("arg x y", 10s)) << agent->report();
  EXPECT_TRUE(agent->waitForLine("host 2", 1s)) << agent->report();
  agent->send("go\n");
  ASSERT_TRUE(agent->wait(10s));
  EXPECT_TRUE(agent->succeeded()) << agent->report();
  EXPECT_TRUE(agent->waitForLine("went", 1s));

  auto missing = hosts.run(1, {"no-such-command-here"});
  EXPECT_EQ(missing->exitStatus(), 127) << missing->report();
  auto killed = hosts.start(1, {"sleep", "100"});
  killed->kill(SIGTERM);
  ASSERT_TRUE(killed->wait(10s));
  EXPECT_EQ(killed->termSignal(), SIGTERM);
}

TEST(TestHosts, EachHostHasItsNameAddressesAndOnlyALinkRoute) {
  KAVRA_REQUIRE_TEST_HOSTS();
  const std::set<std::string> before = interfacesOfThisNamespace();
  CTestHosts hosts(2, {.avahi = false});
  EXPECT_EQ(interfacesOfThisNamespace(), before) << "no interface appears on this machine";
  for (int k = 1; k <= 2; ++k) {
    const CTestHost& h = hosts.host(k);
    EXPECT_EQ(h.name, "kavra-h" + std::to_string(k));
    EXPECT_EQ(h.ipv4, "198.18.0." + std::to_string(k));
    EXPECT_EQ(h.ipv4Number, 0xC6120000u + static_cast<uint32_t>(k));
    EXPECT_EQ(h.ipv6, "fd00:6b76::" + std::to_string(k));
    EXPECT_EQ(h.linkLocal.rfind("fe80::", 0), 0u) << h.linkLocal;
    auto addresses = hosts.run(k, {"ip", "-o", "addr", "show", "dev", "eth0"});
    for (const auto& a : {h.ipv4 + "/24", h.ipv6 + "/64", h.linkLocal + "/64"})
      EXPECT_NE(addresses->output().find(a), std::string::npos) << a << "\n" << addresses->report();
    auto routes = hosts.run(k, {"ip", "-4", "route", "show"});
    EXPECT_EQ(routes->output(), "198.18.0.0/24 dev eth0 proto kernel scope link src " + h.ipv4 +
                                    " \n224.0.0.0/4 dev eth0 scope link \n")
        << "multicast on the link, no default route";
    auto peer = hosts.run(k, {"getent", "ahostsv4", hosts.host(3 - k).name});
    EXPECT_EQ(peer->output().rfind(hosts.host(3 - k).ipv4 + " ", 0), 0u) << peer->report();
    EXPECT_TRUE(hosts.isDBusRunning(k));
    EXPECT_FALSE(hosts.isAvahiRunning(k));
  }
  // Between the hosts, unicast works over IPv4 and IPv6 (a TCP connection refused by the peer's
  // closed port proves that the packets went there and back).
  auto v4 = hosts.run(1, {"bash", "-c", "exec 3<>/dev/tcp/198.18.0.2/9 || echo refused"});
  EXPECT_EQ(v4->output(), "refused\n") << v4->report();
  auto v6 = hosts.run(2, {"bash", "-c", "exec 3<>/dev/tcp/fd00:6b76::1/9 || echo refused"});
  EXPECT_EQ(v6->output(), "refused\n") << v6->report();
}

TEST(TestHosts, CanBeBuiltWithoutDaemonsOrIPv6) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(1, {.dbus = false, .ipv6 = false});
  EXPECT_EQ(hosts.host(1).ipv6, "");
  EXPECT_EQ(hosts.host(1).linkLocal, "");
  auto v6 = hosts.run(1, {"ip", "-6", "-o", "addr", "show", "dev", "eth0"});
  EXPECT_TRUE(v6->succeeded()) << v6->report();
  EXPECT_EQ(v6->output(), "");
  auto daemons = hosts.run(1, {"ps", "-e", "-o", "comm="});
  EXPECT_EQ(daemons->output().find("dbus-daemon"), std::string::npos) << daemons->output();
  EXPECT_EQ(daemons->output().find("avahi-daemon"), std::string::npos) << daemons->output();
  EXPECT_FALSE(hosts.isDBusRunning(1));
}

TEST(TestHosts, SystemBusCarriesBroadcastSignalsBetweenProcessesOfAnyUser) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(1, {.avahi = false});
  const CAnyUserCopy copy;
  auto asRoot = hosts.startAgent(1, "busListen", {"hello"});
  auto asNobodyListener = hosts.start(1, copy.agentAsNobody("busListen", {"hello"}));
  ASSERT_TRUE(asRoot->waitForLine("listening", 10s)) << asRoot->report();
  ASSERT_TRUE(asNobodyListener->waitForLine("listening", 10s)) << asNobodyListener->report();
  auto sender = hosts.run(1, copy.agentAsNobody("busSend", {"hello"}));
  ASSERT_TRUE(sender->succeeded()) << sender->report();
  ASSERT_TRUE(asRoot->wait(15s));
  ASSERT_TRUE(asNobodyListener->wait(15s));
  EXPECT_TRUE(asRoot->succeeded()) << asRoot->report();
  EXPECT_TRUE(asNobodyListener->succeeded()) << asNobodyListener->report();
}

TEST(TestHosts, StoppedDBusRefusesClientsUntilStartedAgain) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(1);
  ASSERT_TRUE(hosts.isAvahiRunning(1));
  hosts.stopDBus(1);
  EXPECT_FALSE(hosts.isDBusRunning(1));
  EXPECT_FALSE(hosts.isAvahiRunning(1)) << "avahi-daemon ends with the bus";
  auto refused = hosts.run(1, CTestHosts::agentCommand("busSend", {"x"}));
  EXPECT_EQ(refused->exitStatus(), 2) << refused->report();

  hosts.startDBus(1);
  EXPECT_TRUE(hosts.isDBusRunning(1));
  EXPECT_TRUE(hosts.isAvahiRunning(1));
  auto listener = hosts.startAgent(1, "busListen", {"again"});
  ASSERT_TRUE(listener->waitForLine("listening", 10s)) << listener->report();
  auto sender = hosts.run(1, CTestHosts::agentCommand("busSend", {"again"}));
  ASSERT_TRUE(sender->succeeded()) << sender->report();
  ASSERT_TRUE(listener->wait(15s));
  EXPECT_TRUE(listener->succeeded()) << listener->report();
}

TEST(TestHosts, TeardownLeavesNoProcess) {
  KAVRA_REQUIRE_TEST_HOSTS();
  for (const CTestHostsOptions& layout : kLayouts) {
    SCOPED_TRACE("subnets: " + std::to_string(layout.subnets));
    const std::set<std::string> interfaces = interfacesOfThisNamespace();
    CTestHosts hosts(2, layout);
    auto lingering = hosts.start(2, {"sleep", "1000"});
    std::set<ProcessId> ours = processesOfHosts(holdersOf(hosts));
    // Each host's first process, dbus-daemon and avahi-daemon, the sleeper, and the bridge;
    // with two subnets also a second bridge and the router with its daemons.
    EXPECT_GE(ours.size(), layout.subnets == 1 ? 8u : 12u) << describe(ours);
    hosts.shutdown();
    EXPECT_EQ(describe(awaitGone(ours)), "");
    ASSERT_TRUE(lingering->wait(10s));
    EXPECT_EQ(lingering->termSignal(), SIGKILL);
    EXPECT_EQ(interfacesOfThisNamespace(), interfaces);
  }
}

TEST(TestHosts, KillingTheTestProcessEndsItsHosts) {
  KAVRA_REQUIRE_TEST_HOSTS();
  for (const CTestHostsOptions& layout : kLayouts) {
    SCOPED_TRACE("subnets: " + std::to_string(layout.subnets));
    auto owner = CTestProcess::start(
        {CTestHosts::agentCommand("hostsOwner", {std::to_string(layout.subnets)}), 0, {}, "this machine"});
    ASSERT_TRUE(owner->waitForLine("ready", 30s)) << owner->report();
    std::set<ProcessId> ours;
    std::istringstream line(owner->output().substr(owner->output().find("pids")));
    std::string word;
    line >> word;
    while (line >> word && word != "ready") {
      size_t colon = word.find(':');
      if (colon != std::string::npos)
        ours.insert({static_cast<pid_t>(std::stol(word.substr(0, colon))), word.substr(colon + 1)});
    }
    // Two hosts with daemons and sleepers, the bridge; the router and a second bridge.
    EXPECT_GE(ours.size(), layout.subnets == 1 ? 11u : 15u) << owner->report();
    owner->kill(SIGKILL);
    ASSERT_TRUE(owner->wait(10s));
    EXPECT_EQ(describe(awaitGone(ours)), "");
  }
}

// ---------------------------------------------------------------------------------------------
// Multicast with the base library's sockets

TEST(Smoke, MulticastTimeToLiveDecidesWhetherDatagramsLeaveTheHost) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2, {.dbus = false});
  // Two receivers share the port on host 2; one listens on host 1 itself.
  CTestProcessPtr receivers[] = {hosts.startAgent(2, "multicastReceive", {kGroup, kPort, "marker"}),
                                 hosts.startAgent(2, "multicastReceive", {kGroup, kPort, "marker"}),
                                 hosts.startAgent(1, "multicastReceive", {kGroup, kPort, "marker"})};
  for (auto& r : receivers)
    ASSERT_TRUE(r->waitForLine("listening on 1 interfaces", 10s)) << r->report();
  // The datagram of TTL value 0 goes between two of value 1; had it left host 1, it would reach
  // host 2 before the last one.
  auto sender = hosts.startAgent(1, "multicastSend", {kGroup, kPort, "1:first", "0:local-only", "1:marker"});
  ASSERT_TRUE(sender->wait(10s));
  ASSERT_TRUE(sender->succeeded()) << sender->report();
  for (auto& r : receivers) {
    ASSERT_TRUE(r->wait(25s));
    EXPECT_TRUE(r->succeeded()) << r->report();
  }
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(receivers[i]->output(),
              "listening on 1 interfaces\ngot first from 198.18.0.1\ngot marker from 198.18.0.1\n");
  EXPECT_EQ(receivers[2]->output(),
            "listening on 1 interfaces\ngot first from 198.18.0.1\ngot local-only from 198.18.0.1\n"
            "got marker from 198.18.0.1\n");
}

TEST(Smoke, MulticastReceiversHearOnlyTheGroupsTheyJoined) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2, {.dbus = false});
  // One port, two groups: each receiver must hear its own group only, although the host as a
  // whole has joined both.
  auto ours = hosts.startAgent(2, "multicastReceive", {kGroup, kPort, "marker"});
  auto other = hosts.startAgent(2, "multicastReceive", {"226.45.45.46", kPort, "other-group"});
  ASSERT_TRUE(ours->waitForLine("listening on 1 interfaces", 10s)) << ours->report();
  ASSERT_TRUE(other->waitForLine("listening on 1 interfaces", 10s)) << other->report();
  auto sender = hosts.startAgent(1, "multicastSend", {kGroup, kPort, "1:other-group@226.45.45.46", "1:marker"});
  ASSERT_TRUE(sender->wait(10s));
  ASSERT_TRUE(sender->succeeded()) << sender->report();
  ASSERT_TRUE(ours->wait(25s));
  ASSERT_TRUE(other->wait(25s));
  EXPECT_EQ(ours->output(), "listening on 1 interfaces\ngot marker from 198.18.0.1\n");
  EXPECT_EQ(other->output(), "listening on 1 interfaces\ngot other-group from 198.18.0.1\n");
}

TEST(Smoke, MulticastReceiversJoinOnEveryMulticastInterface) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(1, {.dbus = false});
  // A second multicast interface: the loopback. Its datagrams reach only sockets that joined
  // the group on the loopback itself, not those that joined on eth0 alone.
  auto loopback = hosts.run(1, {"ip", "link", "set", "lo", "multicast", "on"});
  ASSERT_TRUE(loopback->succeeded()) << loopback->report();
  auto receiver = hosts.startAgent(1, "multicastReceive", {kGroup, kPort, "via-loopback"});
  ASSERT_TRUE(receiver->waitForLine("listening on 2 interfaces", 10s)) << receiver->report();
  auto sender =
      hosts.startAgent(1, "multicastSendVia", {kGroup, kPort, "127.0.0.1", "via-loopback"});
  ASSERT_TRUE(sender->wait(10s));
  ASSERT_TRUE(sender->succeeded()) << sender->report();
  ASSERT_TRUE(receiver->wait(25s));
  EXPECT_TRUE(receiver->succeeded()) << receiver->report();
  EXPECT_EQ(receiver->output(), "listening on 2 interfaces\ngot via-loopback from 127.0.0.1\n");
}

// ---------------------------------------------------------------------------------------------
// DNS-SD between hosts with the avahi tools

TEST(Smoke, AvahiBrowseSeesAServicePublishedOnAnotherHost) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2);
  auto publisher = hosts.start(1, {"avahi-publish", "-s", "kavra smoke", "_kavra-smoke._tcp", "4711", "k=v"});
  ASSERT_TRUE(publisher->waitForOutput("Established under name 'kavra smoke'", 20s,
                                       CTestProcess::Stream::kErrors))
      << publisher->report();
  auto browser = hosts.start(2, {"avahi-browse", "--resolve", "--parsable", "_kavra-smoke._tcp"});
  EXPECT_TRUE(browser->waitForLine(
      "=;eth0;IPv4;kavra\\032smoke;_kavra-smoke._tcp;local;kavra-h1.local;198.18.0.1;4711;\"k=v\"", 20s))
      << browser->report();
}
