// The DNS Service Discovery interface on avahi-daemon, between isolated test hosts: publishing,
// browsing and resolving over IPv4 and IPv6, name conflicts, text updates, the avahi tools as
// independent peers, daemon restarts on either side, a host that vanishes without a goodbye, and a
// receiver that follows more instances than one Avahi client may hold objects for (with the
// daemon's default bound and a lower one).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/DNSServiceDiscovery.h"
#include "support/CAgentLineLoop.h"
#include "support/CTestAgent.h"
#include "support/CTestHosts.h"

using namespace kavra;
using namespace kavra::test;
using namespace std::chrono_literals;

namespace {

// --- The agent: drives the interface from lines of commands ------------------------------
//
//   register ID NAME TYPE PORT TEXT   -> "registered ID" | "regerror ID CODE"
//   update ID TEXT                    -> "updated ID CODE"
//   browse ID TYPE                    -> "+ ID NAME FLAGS" | "- ID NAME FLAGS"
//   resolve ID NAME TYPE              -> "= ID FAMILY ADDRESS PORT IFNAME RUNS TEXT FLAGS"
//   free ID                           -> "freed ID"
//   registermany ID PREFIX TYPE COUNT -> "registeredmany ID" once PREFIX0..PREFIX<COUNT-1> all are
//   follow ID TYPE                    -> browses, resolves each instance found: "= ID.NAME ..."
// TEXT is "-" for none, "rep:N:C" for N bytes of C, "max" for the longest text the instance may
// carry, "max+1" for one byte more, or the text itself. A command that throws says
// "error ID MESSAGE". Commands come as arguments and then on standard input.

std::string textOf(const std::string& what) {
  if (what == "-") return {};
  if (what.rfind("rep:", 0) == 0) {
    size_t colon = what.find(':', 4);
    return std::string(std::stoul(what.substr(4, colon - 4)), what.at(colon + 1));
  }
  return what;
}

// The registration form: runs of 255 bytes separated by 0x01.
std::string registrationForm(const std::string& text) {
  std::string form;
  for (size_t i = 0; i < text.size(); i += 255) {
    if (i) form += '\x01';
    form += text.substr(i, 255);
  }
  return form;
}

std::string wireForm(const std::string& text) {
  std::string wire;
  for (size_t i = 0; i < text.size(); i += 255) {
    std::string run = text.substr(i, 255);
    wire += static_cast<char>(run.size());
    wire += run;
  }
  return wire;
}

struct Agent {
  std::map<std::string, dns_service_discovery_ref> refs;
  std::map<std::string, std::string> idsByContext;
  std::vector<std::unique_ptr<std::string>> contexts;  // each activity's ID, as its context

  int pendingMany = 0;
  std::string manyID, followID;

  void* contextFor(const std::string& id) {
    contexts.push_back(std::make_unique<std::string>(id));
    return contexts.back().get();
  }

  static void registered(DNSServiceRegistrationReplyErrorType error, void* context) {
    const auto& id = *static_cast<std::string*>(context);
    agentSay(error == 0 ? "registered " + id : "regerror " + id + " " + std::to_string(error));
  }
  static void registeredOneOfMany(DNSServiceRegistrationReplyErrorType error, void* context) {
    auto* agent = static_cast<Agent*>(context);
    if (error != 0) agentSay("regerror " + agent->manyID + " " + std::to_string(error));
    if (--agent->pendingMany == 0) agentSay("registeredmany " + agent->manyID);
  }
  static void followed(DNSServiceBrowserReplyResultType result, const char* name, const char* type,
                       const char*, DNSServiceDiscoveryReplyFlags, void* context) {
    auto* agent = static_cast<Agent*>(context);
    std::string id = agent->followID + "." + name;
    if (result != kDNSServiceBrowserReplyAddInstance || agent->refs.contains(id)) return;
    agent->refs[id] = DNSServiceResolverResolve(name, type, "", resolved, agent->contextFor(id));
    if (!agent->refs[id]) agentSay("null " + id);
  }
  static void browsed(DNSServiceBrowserReplyResultType result, const char* name, const char*,
                      const char*, DNSServiceDiscoveryReplyFlags flags, void* context) {
    agentSay(std::string(result == kDNSServiceBrowserReplyAddInstance ? "+ " : "- ") +
             *static_cast<std::string*>(context) + " " + name + " " + std::to_string(flags));
  }
  static void resolved(sockaddr* interface, sockaddr* address, const char* text,
                       DNSServiceDiscoveryReplyFlags flags, void* context) {
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    uint32_t scope = 0;
    if (address->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(address);
      inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      port = ntohs(in->sin_port);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(address);
      inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      port = ntohs(in6->sin6_port);
      scope = in6->sin6_scope_id;
    }
    if (interface->sa_family == AF_INET6)
      scope = scope ? scope : reinterpret_cast<sockaddr_in6*>(interface)->sin6_scope_id;
    char ifname[IF_NAMESIZE] = "-";
    if (scope) if_indextoname(scope, ifname);
    std::string joined;
    int runs = *text ? 1 : 0;
    for (const char* p = text; *p; ++p) {
      if (*p == '\x01')
        ++runs;
      else
        joined += *p;
    }
    std::ostringstream line;
    line << "= " << *static_cast<std::string*>(context) << " "
         << (address->sa_family == AF_INET ? "ipv4" : "ipv6") << " " << host << " " << port << " "
         << ifname << " " << runs << " " << (joined.empty() ? "-" : joined) << " " << flags;
    agentSay(line.str());
  }

  void command(const std::string& line) {
    try {
      run(line);
    } catch (const std::exception& e) {
      std::istringstream in(line);
      std::string verb, id;
      in >> verb >> id;
      agentSay("error " + id + " " + e.what());
    }
  }

  // The longest text whose DNS TXT form fits `limit` bytes, plus `extra` bytes.
  static std::string fill(std::size_t limit, std::size_t extra) {
    std::size_t text = limit - (limit + 255) / 256;
    return std::string(text + extra, 'm');
  }

  void run(const std::string& line) {
    std::istringstream in(line);
    std::string verb, id;
    in >> verb >> id;
    if (verb == "register") {
      std::string name, type, port, text;
      in >> name >> type >> port >> text;
      std::size_t limit = DNSServiceMaxTextRecordLength(name.c_str(), type.c_str(), "");
      std::string value = text == "max" ? fill(limit, 0) : text == "max+1" ? fill(limit, 1) : textOf(text);
      refs[id] = DNSServiceRegistrationCreate(name.c_str(), type.c_str(), "",
                                              htons(static_cast<uint16_t>(std::stoi(port))),
                                              registrationForm(value).c_str(), registered,
                                              contextFor(id));
      if (!refs[id]) agentSay("null " + id);
    } else if (verb == "update") {
      std::string text;
      in >> text;
      std::string wire = wireForm(textOf(text));
      int result = DNSServiceRegistrationUpdateRecord(refs[id], 0, static_cast<uint16_t>(wire.size()),
                                                      wire.data(), 90);
      agentSay("updated " + id + " " + std::to_string(result));
    } else if (verb == "browse") {
      std::string type;
      in >> type;
      refs[id] = DNSServiceBrowserCreate(type.c_str(), "", browsed, contextFor(id));
      if (!refs[id]) agentSay("null " + id);
    } else if (verb == "resolve") {
      std::string name, type;
      in >> name >> type;
      refs[id] = DNSServiceResolverResolve(name.c_str(), type.c_str(), "", resolved, contextFor(id));
      if (!refs[id]) agentSay("null " + id);
    } else if (verb == "registermany") {
      std::string prefix, type;
      int count = 0;
      in >> prefix >> type >> count;
      manyID = id;
      pendingMany = count;
      for (int i = 0; i < count; ++i)
        refs[id + std::to_string(i)] = DNSServiceRegistrationCreate(
            (prefix + std::to_string(i)).c_str(), type.c_str(), "", htons(7000), "v",
            registeredOneOfMany, this);
    } else if (verb == "follow") {
      std::string type;
      in >> type;
      followID = id;
      refs[id] = DNSServiceBrowserCreate(type.c_str(), "", followed, this);
      if (!refs[id]) agentSay("null " + id);
    } else if (verb == "free") {
      DNSServiceDiscoveryDeallocate(refs[id]);
      refs.erase(id);
      agentSay("freed " + id);
    }
  }
};

KAVRA_TEST_AGENT(dnssd) {
  Agent agent;
  for (const auto& a : args) agent.command(a);
  agentSay("ready");
  agentRunLoopWithLines([&](const std::string& line) { agent.command(line); });
  for (auto& [id, ref] : agent.refs) DNSServiceDiscoveryDeallocate(ref);
  return 0;
}

CTestProcessPtr startDNSSD(const CTestHosts& hosts, int host, std::vector<std::string> commands) {
  auto agent = hosts.startAgent(host, "dnssd", std::move(commands));
  EXPECT_TRUE(agent->waitForLine("ready", 10s)) << agent->report();
  return agent;
}

const std::string kType = "_tsk._tcp.";

}  // namespace

TEST(DNSServiceDiscoveryHosts, PublishedOnOneHostIsBrowsedAndResolvedOnAnotherOverIPv4AndIPv6) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(3);
  // Host 3 has its link-local IPv6 address only, so it is resolved with the interface.
  auto del = hosts.run(3, {"ip", "-6", "addr", "del", hosts.host(3).ipv6 + "/64", "dev", "eth0"});
  ASSERT_TRUE(del->succeeded()) << del->report();
  std::string text = std::string(255, 'a') + std::string(45, 'b');
  auto p1 = startDNSSD(hosts, 1, {"register r Alpha " + kType + " 7000 rep:300:t"});
  auto p3 = startDNSSD(hosts, 3, {"register r Gamma " + kType + " 7003 -"});
  ASSERT_TRUE(p1->waitForLine("registered r", 10s)) << p1->report();
  ASSERT_TRUE(p3->waitForLine("registered r", 10s)) << p3->report();

  auto b = startDNSSD(hosts, 2, {"browse b " + kType, "resolve a Alpha " + kType,
                                 "resolve g Gamma " + kType});
  EXPECT_TRUE(b->waitForOutput("+ b Alpha", 10s)) << b->report();
  EXPECT_TRUE(b->waitForOutput("+ b Gamma", 10s)) << b->report();
  std::string t300(300, 't');
  EXPECT_TRUE(b->waitForOutput("= a ipv4 198.18.0.1 7000 - 2 " + t300, 10s)) << b->report();
  EXPECT_TRUE(b->waitForOutput("= a ipv6 " + hosts.host(1).ipv6 + " 7000 eth0 2 " + t300, 10s))
      << b->report();
  EXPECT_TRUE(b->waitForOutput("= g ipv6 " + hosts.host(3).linkLocal + " 7003 eth0 ", 10s))
      << b->report();
  // One find per interface and protocol: IPv4 and IPv6 on eth0.
  EXPECT_EQ(b->linesStartingWith("+ b Alpha").size(), 2u) << b->report();
  // The first burst waits for both: IPv4 with more coming, then IPv6.
  std::istringstream lines(b->output());
  std::string first;
  while (std::getline(lines, first) && first.rfind("= a ", 0) != 0) {
  }
  EXPECT_EQ(first, "= a ipv4 198.18.0.1 7000 - 2 " + t300 + " 1") << b->report();
}

TEST(DNSServiceDiscoveryHosts, TheSameNameOnASecondHostIsAConflict) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2);
  auto p1 = startDNSSD(hosts, 1, {"register r Same " + kType + " 7000 -"});
  ASSERT_TRUE(p1->waitForLine("registered r", 10s)) << p1->report();
  auto p2 = startDNSSD(hosts, 2, {"register r Same " + kType + " 7001 -"});
  EXPECT_TRUE(p2->waitForLine("regerror r -65548", 10s)) << p2->report();
  EXPECT_EQ(p2->linesStartingWith("registered").size(), 0u) << p2->report();
}

TEST(DNSServiceDiscoveryHosts, ATextUpdateReachesARemoteResolverWithTheLatestValue) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2, {.ipv6 = false});
  auto p1 = startDNSSD(hosts, 1, {"register r Upd " + kType + " 7000 v1"});
  ASSERT_TRUE(p1->waitForLine("registered r", 10s)) << p1->report();
  auto b = startDNSSD(hosts, 2, {"resolve a Upd " + kType});
  ASSERT_TRUE(b->waitForOutput("= a ipv4 198.18.0.1 7000 - 1 v1 0", 10s)) << b->report();
  p1->send("update r v2\nupdate r v3\n");
  ASSERT_TRUE(b->waitForOutput(" v3 0", 5s)) << b->report();
  // The latest value stays current: v4 follows v3, and neither v2 nor v3 comes back after it.
  p1->send("update r v4\n");
  ASSERT_TRUE(b->waitForOutput(" v4 0", 5s)) << b->report();
  std::string out = b->output();
  size_t v4 = out.find(" v4 0");
  EXPECT_EQ(out.find(" v3 0", v4), std::string::npos) << out;
  EXPECT_EQ(out.find(" v2 0", v4), std::string::npos) << out;
}

TEST(DNSServiceDiscoveryHosts, AvahiToolsSeeWhatIsPublishedAndArePublishedToo) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2, {.ipv6 = false});
  auto p1 = startDNSSD(hosts, 1, {"register r Ours " + kType + " 7000 rep:300:x"});
  ASSERT_TRUE(p1->waitForLine("registered r", 10s)) << p1->report();
  auto browse = hosts.run(2, {"avahi-browse", "-rpt", "_tsk._tcp"}, 15s);
  ASSERT_TRUE(browse->succeeded()) << browse->report();
  // TXT runs are strings of their own: 255 and 45 bytes.
  std::string runs = "\"" + std::string(255, 'x') + "\" \"" + std::string(45, 'x') + "\"";
  EXPECT_NE(browse->output().find("=;eth0;IPv4;Ours;_tsk._tcp;local;kavra-h1.local;198.18.0.1;7000;"),
            std::string::npos)
      << browse->report();
  EXPECT_TRUE(browse->output().find(runs) != std::string::npos ||
              browse->output().find("\"" + std::string(45, 'x') + "\" \"" + std::string(255, 'x') + "\"") !=
                  std::string::npos)
      << browse->report();

  auto publisher = hosts.start(1, {"avahi-publish", "-s", "Theirs", "_tsk._tcp", "7100", "a=1", "b=2"});
  auto b = startDNSSD(hosts, 2, {"browse b " + kType, "resolve t Theirs " + kType});
  EXPECT_TRUE(b->waitForOutput("+ b Theirs", 10s)) << b->report();
  EXPECT_TRUE(b->waitForOutput("= t ipv4 198.18.0.1 7100 - 2 a=1b=2 0", 10s)) << b->report();

  // A TXT record that is not UTF-8 text resolves with no text, and the next one is read.
  auto bad = hosts.start(1, {"avahi-publish", "-s", "Bad", "_tsk._tcp", "7200", "ok", "\xff\xfe"});
  b->send("resolve x Bad " + kType + "\n");
  EXPECT_TRUE(b->waitForOutput("= x ipv4 198.18.0.1 7200 - 0 - 0", 10s)) << b->report();
  auto good = hosts.start(1, {"avahi-publish", "-s", "Good", "_tsk._tcp", "7201", "fine"});
  b->send("resolve y Good " + kType + "\n");
  EXPECT_TRUE(b->waitForOutput("= y ipv4 198.18.0.1 7201 - 1 fine 0", 10s)) << b->report();
}

// The limit is the daemon's own: the longest text allowed reaches the other host whole.
TEST(DNSServiceDiscoveryHosts, TheLongestTextAllowedReachesAnotherHost) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2);
  auto p1 = startDNSSD(hosts, 1, {"register big Biggest " + kType + " 7000 max+1",
                                  "register r Biggest " + kType + " 7000 max"});
  ASSERT_TRUE(p1->waitForOutput("error big text record too large", 10s)) << p1->report();
  ASSERT_TRUE(p1->waitForLine("registered r", 10s)) << p1->report();
  std::size_t limit = DNSServiceMaxTextRecordLength("Biggest", kType.c_str(), "");
  std::size_t text = limit - (limit + 255) / 256;
  auto b = startDNSSD(hosts, 2, {"resolve a Biggest " + kType});
  EXPECT_TRUE(b->waitForOutput("= a ipv4 198.18.0.1 7000 - 6 " + std::string(text, 'm'), 10s))
      << b->report();
  EXPECT_TRUE(b->waitForOutput("= a ipv6 " + hosts.host(1).ipv6 + " 7000 eth0 6 " + std::string(text, 'm'), 10s))
      << b->report();
}

TEST(DNSServiceDiscoveryHosts, PublishingHostsDaemonRestartsAndTheRegistrationComesBack) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2, {.ipv6 = false});
  auto p1 = startDNSSD(hosts, 1, {"register r Back " + kType + " 7000 t1"});
  ASSERT_TRUE(p1->waitForLine("registered r", 10s)) << p1->report();
  auto b = startDNSSD(hosts, 2, {"browse b " + kType});
  ASSERT_TRUE(b->waitForOutput("+ b Back", 10s)) << b->report();
  hosts.stopAvahi(1);
  ASSERT_TRUE(b->waitForOutput("- b Back", 10s)) << b->report();
  p1->send("update r t2\n");
  ASSERT_TRUE(p1->waitForLine("updated r 0", 5s)) << p1->report();
  hosts.startAvahi(1);
  ASSERT_TRUE(b->waitForLine("+ b Back 0", 15s)) << b->report();
  // Registered again under the same name and with the text of the update, without a second
  // confirmation.
  auto resolve = startDNSSD(hosts, 2, {"resolve a Back " + kType});
  EXPECT_TRUE(resolve->waitForOutput("= a ipv4 198.18.0.1 7000 - 1 t2 0", 10s)) << resolve->report();
  EXPECT_EQ(p1->linesStartingWith("registered").size(), 1u) << p1->report();
  // The goodbye removed the PTR and the SRV record: one removal, not two.
  EXPECT_EQ(b->linesStartingWith("- b Back").size(), 1u) << b->report();
}

TEST(DNSServiceDiscoveryHosts, BrowsingHostsDaemonRestartsAndOnlyWhatVanishedIsReportedRemoved) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2, {.ipv6 = false});
  auto p1 = startDNSSD(hosts, 1, {"register s Stays " + kType + " 7000 -",
                                  "register g Goes " + kType + " 7001 -"});
  ASSERT_TRUE(p1->waitForLine("registered s", 10s)) << p1->report();
  ASSERT_TRUE(p1->waitForLine("registered g", 10s)) << p1->report();
  auto b = startDNSSD(hosts, 2, {"browse b " + kType, "resolve s Stays " + kType});
  ASSERT_TRUE(b->waitForOutput("+ b Stays", 10s)) << b->report();
  ASSERT_TRUE(b->waitForOutput("+ b Goes", 10s)) << b->report();
  ASSERT_TRUE(b->waitForOutput("= s ipv4 198.18.0.1 7000", 10s)) << b->report();
  hosts.stopAvahi(2);
  p1->send("free g\n");
  ASSERT_TRUE(p1->waitForLine("freed g", 5s)) << p1->report();
  hosts.startAvahi(2);
  ASSERT_TRUE(b->waitForOutput("- b Goes", 15s)) << b->report();
  // Something published after the restart arrives after the restart's findings.
  p1->send("register n New " + kType + " 7002 -\n");
  ASSERT_TRUE(b->waitForOutput("+ b New", 15s)) << b->report();
  EXPECT_EQ(b->linesStartingWith("- b Stays").size(), 0u) << b->report();
  EXPECT_EQ(b->linesStartingWith("+ b Stays").size(), 1u) << b->report();
  EXPECT_EQ(b->linesStartingWith("- b Goes").size(), 1u) << b->report();
  EXPECT_EQ(b->linesStartingWith("= s ").size(), 1u) << "resolved again as it was: " << b->report();
}

// A daemon too busy to answer within the bus's reply timeout (25 s; here it is stopped) fails
// the calls that make a resolver and a type's browser although it would take them later: both
// are made again once it answers, so the instance is resolved and the type's instance found.
TEST(DNSServiceDiscoveryHosts, AResolutionAndABrowseTheDaemonLeftUnansweredAreMadeAgain) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2, {.ipv6 = false});
  const std::string other = "_tsk2._tcp.";
  auto p1 = startDNSSD(hosts, 1, {"register r Alpha " + kType + " 7000 t1",
                                  "register o Omega " + other + " 7001 -"});
  ASSERT_TRUE(p1->waitForLine("registered r", 10s)) << p1->report();
  ASSERT_TRUE(p1->waitForLine("registered o", 10s)) << p1->report();
  // Both run on the daemon before it stops (their sessions are made).
  auto resolver = startDNSSD(hosts, 2, {"browse b " + kType});
  auto browser = startDNSSD(hosts, 2, {"browse b " + kType});
  ASSERT_TRUE(resolver->waitForOutput("+ b Alpha", 10s)) << resolver->report();
  ASSERT_TRUE(browser->waitForOutput("+ b Alpha", 10s)) << browser->report();

  auto signalDaemon = [&](const std::string& signal) {
    return hosts.run(2, {"sh", "-c", "kill -" + signal + " \"$(cat /run/avahi-daemon/pid)\""})
        ->succeeded();
  };
  ASSERT_TRUE(signalDaemon("STOP"));
  resolver->send("resolve a Alpha " + kType + "\n");
  browser->send("browse o " + other + "\n");
  const bool unanswered =
      resolver->waitForOutput("did not answer the resolution of Alpha", 60s,
                              CTestProcess::Stream::kErrors) &&
      browser->waitForOutput("did not answer the browser of DNS-SD type _tsk2._tcp", 10s,
                             CTestProcess::Stream::kErrors);
  ASSERT_TRUE(signalDaemon("CONT"));
  ASSERT_TRUE(unanswered) << resolver->report() << browser->report();
  EXPECT_TRUE(resolver->waitForOutput("= a ipv4 198.18.0.1 7000 - 1 t1", 20s)) << resolver->report();
  EXPECT_TRUE(browser->waitForOutput("+ o Omega", 20s)) << browser->report();
  for (const CTestProcess* agent : {resolver.get(), browser.get()})
    EXPECT_EQ(agent->errors().find("refused"), std::string::npos) << agent->report();
}

TEST(DNSServiceDiscoveryHosts, WithoutADaemonActivitiesWaitForIt) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(1, {.ipv6 = false});
  hosts.stopAvahi(1);
  auto p1 = startDNSSD(hosts, 1, {"register r Patient " + kType + " 7000 -", "browse b " + kType});
  ASSERT_TRUE(p1->waitForOutput("avahi-daemon is not running", 10s, CTestProcess::Stream::kErrors))
      << p1->report();
  hosts.startAvahi(1);
  EXPECT_TRUE(p1->waitForLine("registered r", 15s)) << p1->report();
  EXPECT_TRUE(p1->waitForOutput("+ b Patient", 10s)) << p1->report();
  std::string errors = p1->errors();
  EXPECT_EQ(errors.find("not running"), errors.rfind("not running")) << "said once: " << errors;
}

TEST(DNSServiceDiscoveryHosts, WithoutASystemBusActivitiesSaySoAndWaitForIt) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(1, {.ipv6 = false});
  hosts.stopDBus(1);  // avahi-daemon ends with it
  auto p1 = startDNSSD(hosts, 1, {"register r Patient " + kType + " 7000 -"});
  ASSERT_TRUE(p1->waitForOutput("cannot reach avahi-daemon (", 10s, CTestProcess::Stream::kErrors))
      << p1->report();
  hosts.startDBus(1);  // and avahi-daemon with it
  EXPECT_TRUE(p1->waitForLine("registered r", 20s)) << p1->report();
  const std::string errors = p1->errors();
  EXPECT_EQ(errors.find("kavra: avahi-daemon is not running"), std::string::npos)
      << "the bus, not the daemon, was missing: " << errors;
  EXPECT_EQ(errors.find("cannot reach"), errors.rfind("cannot reach")) << "said once: " << errors;
}

TEST(DNSServiceDiscoveryHosts, AHostThatVanishesWithoutAGoodbyeIsRemovedWhenItsServiceRecordExpires) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2, {.ipv6 = false});
  auto p1 = startDNSSD(hosts, 1, {"register r Vanishing " + kType + " 7000 -"});
  ASSERT_TRUE(p1->waitForLine("registered r", 10s)) << p1->report();
  auto b = startDNSSD(hosts, 2, {"browse b " + kType});
  ASSERT_TRUE(b->waitForOutput("+ b Vanishing", 10s)) << b->report();
  // Cut host 1's cable on the bridge: nothing it sends reaches host 2 any more.
  auto cut = CTestProcess::start({.argv = {"nsenter", "--net=/proc/" + std::to_string(hosts.bridgePid()) +
                                                           "/ns/net",
                                           "ip", "link", "set", "h1", "down"}});
  ASSERT_TRUE(cut->wait(5s) && cut->succeeded()) << cut->report();
  EXPECT_TRUE(b->waitForLine("- b Vanishing 0", 150s)) << b->report();
  EXPECT_EQ(b->linesStartingWith("- b Vanishing").size(), 1u) << b->report();
}

// avahi-daemon lets one client hold 1,024 objects by default, and following an instance takes
// three (its service record, its resolver, its text record): 400 instances need more than one
// client.
namespace {

// Registers `count` instances on host 1 and follows them from host 2 (`follower`): every one is
// resolved within 15 s and no Avahi object is refused.
void followMany(const CTestHosts& hosts, int count, CTestProcessPtr& follower) {
  auto p1 = startDNSSD(hosts, 1, {"registermany m Many " + kType + " " + std::to_string(count)});
  ASSERT_TRUE(p1->waitForLine("registeredmany m", 20s)) << p1->report();
  EXPECT_EQ(p1->linesStartingWith("regerror").size(), 0u) << p1->report();
  follower = startDNSSD(hosts, 2, {"follow f " + kType});
  auto resolvedNames = [&] {
    std::istringstream out(follower->output());
    std::set<std::string> names;
    for (std::string line; std::getline(out, line);)
      if (line.rfind("= f.Many", 0) == 0) names.insert(line.substr(2, line.find(' ', 2) - 2));
    return static_cast<int>(names.size());
  };
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (resolvedNames() < count && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(resolvedNames(), count) << follower->report();
  EXPECT_EQ(follower->errors().find("kavra: avahi-daemon refused"), std::string::npos)
      << follower->report();
}

}  // namespace

// avahi-daemon lets one client hold 1,024 objects by default, and following an instance takes
// three (its service record, its resolver, its text record): 400 instances need more than one
// client.
TEST(DNSServiceDiscoveryHosts, AReceiverFollowsMoreInstancesThanOneAvahiClientMayHoldObjects) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2, {.ipv6 = false});
  CTestProcessPtr follower;
  followMany(hosts, 400, follower);
}

// A daemon whose bound is lower than the receiver's share per client answers
// AVAHI_ERR_TOO_MANY_OBJECTS: the receiver says so once and goes on with another client.
TEST(DNSServiceDiscoveryHosts, ALowerObjectBoundOfTheDaemonIsDetectedAndNothingIsLost) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2, {.ipv6 = false});
  auto lower = hosts.run(2, {"sed", "-i",
                             "s/^\\[server\\]$/[server]\\nobjects-per-client-max=100/",
                             "/etc/avahi/avahi-daemon.conf"});
  ASSERT_TRUE(lower->succeeded()) << lower->report();
  hosts.stopAvahi(2);
  hosts.startAvahi(2);
  CTestProcessPtr follower;
  followMany(hosts, 60, follower);  // 180 objects
  ASSERT_TRUE(follower);
  EXPECT_NE(follower->errors().find("objects-per-client-max is lower than 1000"), std::string::npos)
      << follower->report();
}
