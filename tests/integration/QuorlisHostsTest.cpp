// The DNS-SD transport between isolated test hosts, with the default kind and no configuration
// file: the example service advertises on one host, a service manager on another finds it with
// its address, sees a capture as one change and the end of the service (signal or kill) as its
// withdrawal; host-only advertisements stay on their host; the avahi tools see what the
// transport publishes and the transport receives what they publish; daemon restarts cause no
// spurious events; a burst of registrations from one advertiser reaches another host whole.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "Advertising/CAdvertisement.h"
#include "Advertising/IAdvertiser.h"
#include "DOService/Service/IDOService.h"
#include "ServiceManager/IServiceManager.h"
#include "support/CTestAgent.h"
#include "support/CTestHosts.h"
#include "support/ServiceManagerAgent.h"

using namespace kavra;
using namespace kavra::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kKind = "kavra.example.hosts";  // the kind the serviceClient agent uses
constexpr const char* kAccessKey = "open sesame";
// Long enough that the text record is more than one TXT string.
const std::string kDescription = "a DNS-SD test service" + std::string(280, '.');

std::string exampleService() { return std::string(KAVRA_BINARY_DIR) + "/examples/ExampleService"; }

// An IPv6 address as the DNS-SD receiver writes it in a URL: eight groups joined by '.'.
std::string receiverForm(const std::string& ipv6) {
  unsigned char bytes[16] = {};
  if (inet_pton(AF_INET6, ipv6.c_str(), bytes) != 1) return "?";
  std::string text;
  for (int i = 0; i < 8; ++i) {
    char group[8];
    std::snprintf(group, sizeof group, i ? ".%x" : "%x", (bytes[2 * i] << 8) | bytes[2 * i + 1]);
    text += group;
  }
  return text;
}

// The URLs under which a receiver may list a service of host `host` on `port`: its IPv4
// address, or (the record being of version 2.1) either IPv6 address.
std::vector<std::string> addressesOf(const CTestHost& host, const std::string& port) {
  return {"tcp://" + host.ipv4 + ":" + port, "tcp://" + receiverForm(host.ipv6) + ":" + port,
          "tcp://" + receiverForm(host.linkLocal) + ":" + port};
}

IAdvertisementRef serviceRecord(const std::string& id, const std::string& host,
                                unsigned long status) {
  return IAdvertisement::New(ostrix::CSTR(id), ostrix::CSTR("svc-" + id.substr(0, 4)),
                             ostrix::CSTR(kKind), ostrix::CSTR(kDescription), nullptr,
                             nullptr, status, CURL::New(("tcp://" + host + ":7000").c_str()),
                             false, -1);
}

// The UUID-shaped service ID of record `n` of a burst.
std::string burstID(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "B0B0B0B0-0000-4000-8000-%012d", n);
  return id;
}

// A DNS label as avahi-browse -p writes it: "\\DDD" for a byte in decimal, "\\C" for C.
std::string unescapedLabel(const std::string& escaped) {
  std::string label;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '\\' || i + 1 == escaped.size()) {
      label.push_back(escaped[i]);
    } else if (i + 3 < escaped.size() && std::isdigit(static_cast<unsigned char>(escaped[i + 1]))) {
      label.push_back(static_cast<char>(std::stoi(escaped.substr(i + 1, 3))));
      i += 3;
    } else {
      label.push_back(escaped[++i]);
    }
  }
  return label;
}

}  // namespace

// args: [scope]. A service manager of the default kind (scope 3 unless given) tuned to kKind,
// printing "default-kind K", then its events (CPrintingServiceListener) once it printed
// "listening". Ends when its standard input ends.
KAVRA_TEST_AGENT(dnsWatcher) {
  agentSay("default-kind " + std::to_string(IAdvertisement::kDefaultAdvertisementKind));
  const unsigned long scope = args.empty() ? 3 : std::stoul(args.at(0));
  IServiceManagerRef manager =
      IServiceManager::New(IAdvertisement::kDefaultAdKind, scope, ostrix::CSTR(kKind),
                           IAdReceiver::kDefaultUpdateFrequency, IAdReceiver::kDefaultAgingThreshold);
  test::CPrintingServiceListener listener;
  manager->addListener(listener, false);
  manager->startListening();
  agentSay("listening");
  for (std::string line; std::getline(std::cin, line);) {
  }
  manager->stopListening();
  manager->removeListener(listener);
  return 0;
}

// args: ADDRESS ID:SCOPE... Listens on TCP port 7000 (IPv4 and IPv6), as the service its
// records stand for would, advertises each record (address tcp://ADDRESS:7000, status 0) with
// an advertiser of the default kind and that scope, and prints "advertising". Commands on
// standard input: "status ID N" ("replaced ID"), "remove ID" ("removed ID"), "add ID" (a
// record added to the first record's advertiser, which is advertising: "added ID"), "quit".
KAVRA_TEST_AGENT(dnsAdvertiser) {
  const std::string& address = args.at(0);
  const int listening = socket(AF_INET6, SOCK_STREAM, 0);
  const int no = 0, yes = 1;
  setsockopt(listening, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(7000);
  if (bind(listening, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      listen(listening, 16) != 0) {
    agentSay("cannot listen on port 7000");
    return 2;
  }
  std::vector<IAdvertiserRef> advertisers;
  std::vector<std::pair<std::string, IAdvertiserRef>> records;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string id = args[i].substr(0, args[i].find(':'));
    const unsigned long scope = std::stoul(args[i].substr(args[i].find(':') + 1));
    IAdvertiserRef advertiser = IAdvertiser::New(IAdvertisement::kDefaultAdKind, scope,
                                                 IAdvertiser::kDefaultBroadcastInterval, 0, 0);
    advertiser->addAdvertisement(serviceRecord(id, address, 0));
    advertiser->startAdvertising();
    records.emplace_back(id, advertiser);
  }
  agentSay("advertising");
  auto advertiserOf = [&](const std::string& id) {
    for (auto& [known, advertiser] : records)
      if (known == id) return advertiser;
    return IAdvertiserRef();
  };
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("status ", 0) == 0) {
      const auto space = line.rfind(' ');
      const std::string id = line.substr(7, space - 7);
      advertiserOf(id)->replaceAdvertisement(
          serviceRecord(id, address, std::stoul(line.substr(space))));
      agentSay("replaced " + id);
    } else if (line.rfind("remove ", 0) == 0) {
      const std::string id = line.substr(7);
      advertiserOf(id)->removeAdvertisement(serviceRecord(id, address, 0));
      agentSay("removed " + id);
    } else if (line.rfind("add ", 0) == 0) {
      const std::string id = line.substr(4);
      records.front().second->addAdvertisement(serviceRecord(id, address, 0));
      records.emplace_back(id, records.front().second);
      agentSay("added " + id);
    } else if (line == "quit") {
      break;
    }
  }
  return 0;
}

// args: ADDRESS COUNT. One advertiser of the default kind and scope 3 with COUNT records
// (IDs burstID(0..COUNT-1), address tcp://ADDRESS:7000), started at once: prints "advertising",
// then ends when its standard input ends.
KAVRA_TEST_AGENT(dnsBurst) {
  const int count = std::stoi(args.at(1));
  IAdvertiserRef advertiser = IAdvertiser::New(IAdvertisement::kDefaultAdKind, 3,
                                               IAdvertiser::kDefaultBroadcastInterval, 0, 0);
  for (int i = 0; i < count; ++i)
    advertiser->addAdvertisement(serviceRecord(burstID(i), args.at(0), 0));
  advertiser->startAdvertising();
  agentSay("advertising");
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}

class QuorlisHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    _keyFile = std::string(KAVRA_BINARY_DIR) + "/quorlis-hosts-key-" + std::to_string(getpid());
    std::ofstream(_keyFile) << kAccessKey << "\n";
  }
  void TearDown() override { std::remove(_keyFile.c_str()); }

  // The example service on host `index`, advertised with the default kind.
  CTestProcessPtr startService(const CTestHosts& hosts, int index, const std::string& id) const {
    return hosts.start(index, {exampleService(), "--kind", kKind, "--unique-id", id,
                               "--key-file", _keyFile});
  }

  std::string _keyFile;
};

TEST_F(QuorlisHosts, TheDefaultKindFindsAServiceOnAnotherHostAndFollowsItToItsEnd) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2);
  const std::string id = "D2D2D2D2-0000-4000-8000-000000000001";
  auto watcher = hosts.startAgent(2, "dnsWatcher");
  ASSERT_TRUE(watcher->waitForLine("listening", 10s)) << watcher->report();
  EXPECT_EQ(watcher->valueOfLine("default-kind "), std::to_string(IAdvertisement::kQuorlisAdKind));

  auto service = startService(hosts, 1, id);
  ASSERT_TRUE(service->waitForLine("ready", 10s)) << service->report();
  EXPECT_EQ(service->valueOfLine("advertising kind "), "0 scope 3");
  const std::string address = service->valueOfLine("address ");
  EXPECT_EQ(address.rfind("tcp://" + hosts.host(1).ipv4 + ":", 0), 0u) << address;
  const unsigned long open = IDOService::kStatusProtected | IDOService::kStatusKeyConfigured;
  ASSERT_TRUE(watcher->waitForOutput("available " + id + " ", 10s)) << watcher->report();
  // "available ID URL STATUS": host 1's address and the service's port, its status.
  std::istringstream available(watcher->valueOfLine("available " + id + " "));
  std::string advertised, status;
  available >> advertised >> status;
  const auto candidates = addressesOf(hosts.host(1), address.substr(address.rfind(':') + 1));
  EXPECT_NE(std::find(candidates.begin(), candidates.end(), advertised), candidates.end())
      << advertised;
  EXPECT_EQ(status, std::to_string(open));

  // A client on host 2 at the advertised address: the capture arrives as one change.
  auto owner = hosts.startAgent(
      2, "serviceClient", {advertised, kAccessKey, "connect", "capture", "wait", "uncapture"});
  ASSERT_TRUE(owner->waitForLine("captured", 20s)) << owner->report();
  const unsigned long captured = open | IDOService::kStatusCaptured;
  ASSERT_TRUE(watcher->waitForLine("changed " + id + " " + std::to_string(captured), 10s))
      << watcher->report();
  owner->send("go\n");
  ASSERT_TRUE(owner->waitForLine("uncaptured", 20s)) << owner->report();
  ASSERT_TRUE(watcher->waitForLine("changed " + id + " " + std::to_string(open), 10s))
      << watcher->report();
  EXPECT_EQ(watcher->linesStartingWith("changed ").size(), 2u) << watcher->report();

  // SIGTERM: the service withdraws on its way out.
  service->kill(SIGTERM);
  ASSERT_TRUE(service->wait(10s)) << service->report();
  ASSERT_TRUE(watcher->waitForLine("unavailable " + id, 10s)) << watcher->report();

  // kill -9: the daemon withdraws the registrations of the client that went away.
  const std::string second = "D2D2D2D2-0000-4000-8000-000000000002";
  auto killed = startService(hosts, 1, second);
  ASSERT_TRUE(killed->waitForLine("ready", 10s)) << killed->report();
  ASSERT_TRUE(watcher->waitForOutput("available " + second + " ", 10s)) << watcher->report();
  killed->kill(SIGKILL);
  ASSERT_TRUE(killed->wait(10s));
  ASSERT_TRUE(watcher->waitForLine("unavailable " + second, 10s)) << watcher->report();
  for (const std::string& each : {id, second}) {
    EXPECT_EQ(watcher->linesStartingWith("available " + each).size(), 1u) << watcher->report();
    EXPECT_EQ(watcher->linesStartingWith("unavailable " + each).size(), 1u) << watcher->report();
  }
}

// A daemon too busy to answer within the bus's reply timeout (25 s; here it is stopped) makes
// the registration call fail with a D-Bus error although the daemon takes it later: the
// registration is made again once the daemon answers, not given up.
TEST_F(QuorlisHosts, ARegistrationTheDaemonLeftUnansweredIsMadeAgain) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2);
  const std::string first = "D2D2D2D2-0000-4000-8000-0000000000C1";
  const std::string late = "D2D2D2D2-0000-4000-8000-0000000000C2";
  auto watcher = hosts.startAgent(2, "dnsWatcher");
  ASSERT_TRUE(watcher->waitForLine("listening", 10s)) << watcher->report();
  auto advertiser = hosts.startAgent(1, "dnsAdvertiser", {hosts.host(1).ipv4, first + ":3"});
  ASSERT_TRUE(advertiser->waitForLine("advertising", 10s)) << advertiser->report();
  ASSERT_TRUE(watcher->waitForOutput("available " + first + " ", 10s)) << watcher->report();

  auto signalDaemon = [&](const std::string& signal) {
    return hosts.run(1, {"sh", "-c", "kill -" + signal + " \"$(cat /run/avahi-daemon/pid)\""})
        ->succeeded();
  };
  ASSERT_TRUE(signalDaemon("STOP"));
  advertiser->send("add " + late + "\n");
  const bool added = advertiser->waitForLine("added " + late, 60s);
  ASSERT_TRUE(signalDaemon("CONT"));
  ASSERT_TRUE(added) << advertiser->report();
  EXPECT_TRUE(advertiser->waitForOutput("did not answer the registration", 1s,
                                        CTestProcess::Stream::kErrors))
      << advertiser->report();
  EXPECT_TRUE(watcher->waitForOutput("available " + late + " ", 30s)) << watcher->report();
  EXPECT_EQ(watcher->linesStartingWith("unavailable ").size(), 0u) << watcher->report();
}

TEST_F(QuorlisHosts, HostOnlyAdvertisementsStayOnTheirHost) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2);
  const std::string local = "D2D2D2D2-0000-4000-8000-0000000000A1";
  const std::string network = "D2D2D2D2-0000-4000-8000-0000000000B2";
  auto there = hosts.startAgent(2, "dnsWatcher");
  auto here = hosts.startAgent(1, "dnsWatcher");
  ASSERT_TRUE(there->waitForLine("listening", 10s)) << there->report();
  ASSERT_TRUE(here->waitForLine("listening", 10s)) << here->report();
  // The host-only record goes out first, the network one after it.
  auto advertiser = hosts.startAgent(
      1, "dnsAdvertiser", {hosts.host(1).ipv4, local + ":1", network + ":3"});
  ASSERT_TRUE(advertiser->waitForLine("advertising", 10s)) << advertiser->report();
  ASSERT_TRUE(here->waitForOutput("available " + local + " ", 10s)) << here->report();
  ASSERT_TRUE(here->waitForOutput("available " + network + " ", 10s)) << here->report();
  ASSERT_TRUE(there->waitForOutput("available " + network + " ", 10s)) << there->report();
  EXPECT_EQ(there->output().find(local), std::string::npos) << there->report();
}

TEST_F(QuorlisHosts, TheAvahiToolsSeeWhatItPublishesAndItReceivesWhatTheyPublish) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2);
  const std::string id = "D2D2D2D2-0000-4000-8000-0000000000C3";
  auto advertiser = hosts.startAgent(1, "dnsAdvertiser", {hosts.host(1).ipv4, id + ":3"});
  ASSERT_TRUE(advertiser->waitForLine("advertising", 10s)) << advertiser->report();
  const std::string instance = serviceRecord(id, "", 0)->uniqueName()->getStringRef();

  // avahi-browse on host 2 resolves the instance: host 1's address, the port, the <ad> text.
  std::string browsed;
  for (int attempt = 0; attempt < 50 && browsed.find("=;") == std::string::npos; ++attempt) {
    auto browse = hosts.run(2, {"avahi-browse", "-rpt", "_tsk._tcp"}, 10s);
    std::istringstream lines(browse->output());
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("=;eth0;IPv4;" + instance + ";", 0) == 0) browsed = line;
  }
  ASSERT_FALSE(browsed.empty()) << "avahi-browse never resolved " << instance;
  EXPECT_NE(browsed.find(";" + hosts.host(1).ipv4 + ";7000;"), std::string::npos) << browsed;
  // The TXT strings, each quoted ('"' inside escaped as \"), listed by avahi-browse in the
  // reverse of their order in the record (as it lists those of avahi-publish): 255-byte runs.
  std::vector<std::string> strings;
  const std::string rest = browsed.substr(browsed.find(";7000;") + 6);
  for (std::size_t at = 0; at < rest.size(); ++at) {
    if (rest[at] == '"') {
      strings.emplace_back();
      for (++at; at < rest.size() && rest[at] != '"'; ++at) {
        if (rest[at] == '\\' && at + 1 < rest.size()) ++at;
        strings.back().push_back(rest[at]);
      }
    }
  }
  ASSERT_EQ(strings.size(), 2u) << browsed;
  EXPECT_EQ(strings[1].size(), 255u) << browsed;
  const std::string text = strings[1] + strings[0];
  EXPECT_EQ(text.rfind("<ad ver=\"2.1\"", 0), 0u) << text;
  EXPECT_NE(text.find("kind=\"" + std::string(kKind) + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("desc=\"" + kDescription + "\""), std::string::npos) << text;
  EXPECT_EQ(text.find(id), std::string::npos) << "the text record carries no ID: " << text;

  // avahi-publish on host 1 with a handmade <ad> text: received on host 2 as an advertisement.
  auto watcher = hosts.startAgent(2, "dnsWatcher");
  ASSERT_TRUE(watcher->waitForLine("listening", 10s)) << watcher->report();
  const std::string handmade = "D2D2D2D2-0000-4000-8000-0000000000D4";
  auto published = hosts.start(
      1, {"avahi-publish", "-s", "handmade-" + handmade, "_tsk._tcp", "7100",
          std::string("<ad ver=\"2.1\" name=\"Handmade\" kind=\"") + kKind +
              "\" status=\"0\" scope=\"3\"/>"});
  ASSERT_TRUE(watcher->waitForOutput("available " + handmade + " ", 10s))
      << watcher->report() << published->report();
  const std::string line = watcher->valueOfLine("available " + handmade + " ");
  const auto candidates = addressesOf(hosts.host(1), "7100");
  EXPECT_NE(std::find(candidates.begin(), candidates.end(), line.substr(0, line.find(' '))),
            candidates.end())
      << line;
  EXPECT_EQ(line.substr(line.find(' ') + 1), "0");
  published->kill(SIGTERM);
  ASSERT_TRUE(watcher->waitForLine("unavailable " + handmade, 10s)) << watcher->report();
}

TEST_F(QuorlisHosts, DaemonRestartsOnEitherSideCauseNoSpuriousEvents) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2);
  const std::string id = "D2D2D2D2-0000-4000-8000-0000000000E5";
  auto watcher = hosts.startAgent(2, "dnsWatcher");
  ASSERT_TRUE(watcher->waitForLine("listening", 10s)) << watcher->report();
  auto advertiser = hosts.startAgent(1, "dnsAdvertiser", {hosts.host(1).ipv4, id + ":3"});
  ASSERT_TRUE(advertiser->waitForLine("advertising", 10s)) << advertiser->report();
  ASSERT_TRUE(watcher->waitForOutput("available " + id + " ", 10s)) << watcher->report();

  // Each restart is followed by a change, which must arrive as the first event after it.
  int status = 0;
  for (int host : {1, 2}) {
    SCOPED_TRACE(host);
    hosts.stopAvahi(host);
    hosts.startAvahi(host);
    status += 4;
    // The change travels once both sides are back: it shows the service still registered and
    // still received.
    advertiser->send("status " + id + " " + std::to_string(status) + "\n");
    ASSERT_TRUE(watcher->waitForLine("changed " + id + " " + std::to_string(status), 30s))
        << watcher->report() << advertiser->report();
  }
  EXPECT_EQ(watcher->linesStartingWith("available ").size(), 1u) << watcher->report();
  EXPECT_TRUE(watcher->linesStartingWith("unavailable ").empty()) << watcher->report();
  EXPECT_EQ(watcher->linesStartingWith("changed ").size(), 2u) << watcher->report();

  // Withdrawn while its service still listens: gone at once, not after the hold that a
  // restart gets (CRAdReceiver2::kRemovalHoldSeconds, 10 s).
  advertiser->send("remove " + id + "\n");
  ASSERT_TRUE(advertiser->waitForLine("removed " + id, 10s)) << advertiser->report();
  EXPECT_TRUE(watcher->waitForLine("unavailable " + id, 5s)) << watcher->report();
}

// A burst of registrations from one advertiser reaches another host whole: avahi-browse there
// lists every instance, and a service manager there reports every service.
TEST_F(QuorlisHosts, EveryRegistrationOfABurstReachesAnotherHost) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2);
  constexpr int kCount = 20;
  auto watcher = hosts.startAgent(2, "dnsWatcher");
  ASSERT_TRUE(watcher->waitForLine("listening", 10s)) << watcher->report();
  auto advertiser = hosts.startAgent(1, "dnsBurst", {hosts.host(1).ipv4, std::to_string(kCount)});
  ASSERT_TRUE(advertiser->waitForLine("advertising", 10s)) << advertiser->report();
  std::set<std::string> expected;
  for (int i = 0; i < kCount; ++i)
    expected.insert(serviceRecord(burstID(i), "", 0)->uniqueName()->getStringRef());
  std::set<std::string> seen;
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (seen != expected && std::chrono::steady_clock::now() < until) {
    auto browse = hosts.run(2, {"avahi-browse", "-pt", "_tsk._tcp"}, 10s);
    std::istringstream lines(browse->output());
    for (std::string line; std::getline(lines, line);) {
      const std::string prefix = "+;eth0;IPv4;";
      if (line.rfind(prefix, 0) != 0) continue;
      seen.insert(unescapedLabel(
          line.substr(prefix.size(), line.find(';', prefix.size()) - prefix.size())));
    }
  }
  std::string missing;
  for (const auto& name : expected)
    if (!seen.count(name)) missing += " " + name;
  EXPECT_EQ(missing, "") << advertiser->report();
  for (int i = 0; i < kCount; ++i)
    EXPECT_TRUE(watcher->waitForOutput("available " + burstID(i) + " ", 10s)) << watcher->report();
}
