// Benchmarks of the DNS-SD transport (kind 3, the default) on isolated test hosts, beside
// avahi's own tools in the same run (see docs/performance.md, section "DNS-SD transport"):
//  1. startAdvertising on host 1 -> serviceAvailable of a service manager on host 2, against
//     avahi-publish on host 1 -> the resolved line of a running avahi-browse -rp on host 2;
//  2. replaceAdvertisement with a new status (what a capture makes its server do) on host 1 ->
//     serviceChanged on host 2, alternately with the same update made with avahi's client API
//     alone (avahi_entry_group_update_service_txt on host 1 -> a TXT record browser on host 2),
//     each split by a capture of host 1's mDNS packets (tcpdump on eth0) into call -> daemon
//     done (the call returned), -> on the wire (the first packet with the new text), -> seen on
//     host 2;
//  3. 1,000 advertisements from one advertiser on host 1: the time until the manager on host 2
//     has them all, then whether it keeps all of them, without any event, for five minutes.
// Run as root (test hosts): build/bench/bench_QuorlisTransportBench [--quick [COUNT]]
// [--avahi-objects N] [--changes N] (--quick: fewer runs, COUNT advertisements, 200 by default,
// held 30 s; --avahi-objects: objects-per-client-max of both hosts' avahi-daemon, see
// docs/deployment.md; --changes: only the status changes, N of each side).
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/defs.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Advertising/CAdvertisement.h"
#include "Advertising/IAdvertiser.h"
#include "BenchAvahi.h"
#include "BenchHosts.h"
#include "ServiceManager/IServiceManager.h"
#include "support/CAgentLineLoop.h"
#include "BenchStats.h"
#include "support/CTestAgent.h"
#include "support/CTestHosts.h"

using namespace kavra;
using namespace kavra::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kKind = "kavra.bench";

long long nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A UUID-shaped service ID for number `n`.
std::string idOf(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "BE4C0000-0000-4000-8000-%012d", n);
  return id;
}

IAdvertisementRef record(const std::string& id, unsigned long status) {
  return IAdvertisement::New(ostrix::CSTR(id), ostrix::CSTR("bench"), ostrix::CSTR(kKind),
                             ostrix::CSTR("a benchmark service"), nullptr, nullptr, status,
                             CURL::New("tcp://198.18.0.1:7000"), false, -1);
}

// Input: "start N" (an advertiser of the default kind with record N, started), "status N S"
// (record N replaced with status S), "many FIRST COUNT" (one advertiser with COUNT records,
// started). Output: "t N MICROS" just before each call, "many started MICROS" after the last.
KAVRA_TEST_AGENT(benchAdvertiser) {
  std::map<int, IAdvertiserRef> advertisers;
  IAdvertiserRef many;
  agentSay("ready");
  agentRunLoopWithLines([&](const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    int n = 0, value = 0;
    in >> verb >> n >> value;
    if (verb == "start") {
      IAdvertiserRef advertiser = IAdvertiser::New(IAdvertisement::kDefaultAdKind, 3, 2.0, 0, 0);
      advertiser->addAdvertisement(record(idOf(n), 0));
      agentSay("t " + std::to_string(n) + " " + std::to_string(nowMicros()));
      advertiser->startAdvertising();
      advertisers[n] = advertiser;
    } else if (verb == "status") {
      agentSay("t " + std::to_string(n) + " " + std::to_string(nowMicros()));
      advertisers.at(n)->replaceAdvertisement(record(idOf(n), static_cast<unsigned long>(value)));
      agentSay("d " + std::to_string(value) + " " + std::to_string(nowMicros()));
    } else if (verb == "many") {
      many = IAdvertiser::New(IAdvertisement::kDefaultAdKind, 3, 2.0, 0, 0);
      for (int i = n; i < n + value; ++i) many->addAdvertisement(record(idOf(i), 0));
      agentSay("many t " + std::to_string(nowMicros()));
      many->startAdvertising();
      agentSay("many started " + std::to_string(nowMicros()));
    }
  });
  return 0;
}

// The bare side of the status changes: avahi's client API without any of ours.
constexpr const char* kBareName = "bare-text";
constexpr const char* kBareType = "_tsk._tcp";

void bareGroupState(AvahiEntryGroup*, AvahiEntryGroupState state, void* established) {
  if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) *static_cast<bool*>(established) = true;
}

// Registers kBareName with the text "s=0" and says "ready" once it is established. Input:
// "txt S" (the text becomes "s=S/"). Output: "bt S MICROS" just before the update call, "bd S
// MICROS" when it returned.
KAVRA_TEST_AGENT(bareTextPublisher) {
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  int error = 0;
  AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0),
                                         nullptr, nullptr, &error);
  if (!client) {
    agentSay(std::string("no client: ") + avahi_strerror(error));
    return 1;
  }
  bool established = false;
  AvahiEntryGroup* group = avahi_entry_group_new(client, &bareGroupState, &established);
  if (!group ||
      avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                    AvahiPublishFlags(0), kBareName, kBareType, nullptr, nullptr,
                                    7001, "s=0", nullptr) < 0 ||
      avahi_entry_group_commit(group) < 0) {
    agentSay(std::string("not registered: ") + avahi_strerror(avahi_client_errno(client)));
    return 1;
  }
  for (int i = 0; i < 1000 && !established; ++i) avahi_simple_poll_iterate(poll, 20);
  agentSay(established ? "ready" : "not established");
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string verb, value;
    in >> verb >> value;
    if (verb != "txt") continue;
    const std::string text = "s=" + value + "/";  // "s=4/" is no prefix of "s=40/"
    agentSay("bt " + value + " " + std::to_string(nowMicros()));
    const int result = avahi_entry_group_update_service_txt(
        group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), kBareName, kBareType,
        nullptr, text.c_str(), nullptr);
    agentSay("bd " + value + " " + std::to_string(nowMicros()) + (result < 0 ? " failed" : ""));
    avahi_simple_poll_iterate(poll, 0);  // the daemon's signals meanwhile
  }
  avahi_client_free(client);
  avahi_simple_poll_free(poll);
  return 0;
}

void bareTextRecord(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                    const char*, uint16_t, uint16_t, const void* rdata, size_t size,
                    AvahiLookupResultFlags, void*) {
  if (event != AVAHI_BROWSER_NEW || size < 1) return;
  const auto* bytes = static_cast<const char*>(rdata);
  const std::string text(bytes + 1, std::min<std::size_t>(size - 1, std::size_t(bytes[0])));
  if (text.rfind("s=", 0) == 0 && text.back() == '/')
    agentSay("br " + text.substr(2, text.size() - 3) + " " + std::to_string(nowMicros()));
}

// A TXT record browser on kBareName: "br S MICROS" for each new text "s=S/".
KAVRA_TEST_AGENT(bareTextBrowser) {
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  int error = 0;
  AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0),
                                         nullptr, nullptr, &error);
  const std::string full = std::string(kBareName) + "." + kBareType + ".local";
  if (!client || !avahi_record_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                           full.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_TXT,
                                           AvahiLookupFlags(0), &bareTextRecord, nullptr)) {
    agentSay("no browser");
    return 1;
  }
  agentSay("ready");
  // Until the hosts end (a benchmark's agent, bounded by the run).
  while (avahi_simple_poll_iterate(poll, -1) == 0) {
  }
  return 0;
}

// The capture of host 1's mDNS packets: the time of the first packet after `after` (micros)
// whose bytes hold `marker` (tcpdump -tt -A: a line that begins with the time, then the
// packet's bytes as text); -1 when none.
long long wireTime(const std::string& capture, const std::string& marker, long long after) {
  std::istringstream lines(capture);
  long long packet = -1;
  std::string bytes;
  auto check = [&] { return packet > after && bytes.find(marker) != std::string::npos; };
  for (std::string line; std::getline(lines, line);) {
    const std::size_t dot = line.find('.');
    if (dot == 10 && line.size() > 17 && line[17] == ' ' && line.find(" IP") == 17) {
      if (check()) return packet;
      packet = std::stoll(line.substr(0, 10)) * 1000000 + std::stoll(line.substr(11, 6));
      bytes.clear();
    } else {
      bytes += line;
    }
  }
  return check() ? packet : -1;
}

// One side's status changes, split in three once the capture has them all.
struct CChangeSplit {
  struct Change {
    long long called, returned, seen;
    std::string marker;  // what the new text holds and the old one not
  };
  std::vector<Change> changes;
  int missed = 0;

  std::string summary(const std::string& what, const std::string& capture) const {
    CLatencies total, call, toWire, fromWire;
    total.missed = missed;
    for (const Change& c : changes) {
      total.ms.push_back((c.seen - c.called) / 1000.0);
      call.ms.push_back((c.returned - c.called) / 1000.0);
      const long long wire = wireTime(capture, c.marker, c.called);
      if (wire < 0) {
        ++toWire.missed;
        continue;
      }
      toWire.ms.push_back((wire - c.returned) / 1000.0);
      fromWire.ms.push_back((c.seen - wire) / 1000.0);
    }
    return what + ": " + total.summary() + "\n  call -> returned: " + call.summary() +
           "\n  returned -> on the wire: " + toWire.summary() +
           "\n  on the wire -> seen on host 2: " + fromWire.summary();
  }
};

class CStampingListener : public IServiceManager::Listener {
 public:
  bool serviceAvailable(const IAdvertisementRef& ad) override {
    agentSay("a " + ad->serviceID()->getStringRef() + " " + std::to_string(nowMicros()));
    return false;
  }
  void serviceUnavailable(const IAdvertisementRef& ad) override {
    agentSay("u " + ad->serviceID()->getStringRef() + " " + std::to_string(nowMicros()));
  }
  void serviceChanged(const IAdvertisementRef& ad) override {
    agentSay("c " + ad->serviceID()->getStringRef() + " " + std::to_string(ad->serviceStatus()) +
             " " + std::to_string(nowMicros()));
  }
};

// A service manager of the default kind for kKind, stamping every event.
KAVRA_TEST_AGENT(benchManager) {
  IServiceManagerRef manager = IServiceManager::New(IAdvertisement::kDefaultAdKind, 3,
                                                    ostrix::CSTR(kKind), 5.0, 30.0);
  CStampingListener listener;
  manager->addListener(listener, false);
  manager->startListening();
  agentSay("ready");
  for (std::string line; std::getline(std::cin, line);) {
  }
  manager->stopListening();
  manager->removeListener(listener);
  return 0;
}

// The number after "PREFIX" on the last line that begins with it (-1 if none).
long long stamp(const std::string& output, const std::string& prefix) {
  const std::size_t at = output.rfind("\n" + prefix);
  if (at == std::string::npos) return -1;
  return std::stoll(output.substr(at + 1 + prefix.size()));
}

std::size_t countLines(const std::string& output, const std::string& prefix) {
  std::size_t count = 0;
  for (std::size_t at = output.find("\n" + prefix); at != std::string::npos;
       at = output.find("\n" + prefix, at + 1)) {
    ++count;
  }
  return count;
}


// The manager's output from `offset` (where a line began) on, with the newline before it, so
// that its first event line is found by "\na ID " like the others.
std::string eventsSince(const CTestProcess& manager, std::size_t offset) {
  return "\n" + manager.output().substr(offset);
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (runAgentOrRequireHosts(argc, argv, status)) return status;
  std::vector<std::string> options(argv + 1, argv + argc);
  long avahiObjects = 0;
  for (std::size_t i = 0; i + 1 < options.size(); ++i)
    if (options[i] == "--avahi-objects") avahiObjects = std::stol(options[i + 1]);
  int changes = 0;
  for (std::size_t i = 0; i + 1 < options.size(); ++i)
    if (options[i] == "--changes") changes = std::stoi(options[i + 1]);
  const bool changesOnly = changes > 0;
  const bool quick = !options.empty() && options[0] == "--quick";
  const int trials = quick ? 5 : 15;
  const int count = quick ? (options.size() > 1 && options[1][0] != '-' ? std::stoi(options[1]) : 200)
                          : 1000;
  const auto hold = quick ? 30s : 300s;
  if (!changesOnly) changes = trials * 2;

  CTestHosts hosts(2, {.ipv6 = false});
  // Both daemons run under the benchmark, so that their caches can be counted.
  std::vector<std::string> settings;
  if (avahiObjects > 0) settings.push_back("objects-per-client-max=" + std::to_string(avahiObjects));
  std::map<int, CTestProcessPtr> daemons;
  for (int host : {1, 2}) {
    addAvahiServerSettings(hosts, host, settings);
    daemons[host] = startAvahiUnderBench(hosts, host);
    if (!daemons[host]) {
      std::cerr << "the avahi-daemon of host " << host << " did not start\n";
      return 1;
    }
  }
  for (const std::string& line : settings) std::cout << "both avahi-daemons: " << line << "\n";
  auto cacheText = [&](int host) {
    return cacheSizesText(avahiCacheSizes(*daemons[host], avahiOf(hosts.host(host).initPid)));
  };
  auto advertiser = hosts.startAgent(1, "benchAdvertiser");
  auto manager = hosts.startAgent(2, "benchManager");
  auto browse = hosts.start(2, {"avahi-browse", "-rp", "_tsk._tcp"});
  if (!advertiser->waitForLine("ready", 10s) || !manager->waitForLine("ready", 10s)) {
    std::cerr << advertiser->report() << manager->report();
    return 1;
  }

  // 1. Publication, ours and avahi's tools alternately.
  CLatencies ours, avahi, change;
  for (int i = 0; i < (changesOnly ? 1 : trials); ++i) {
    advertiser->send("start " + std::to_string(i) + "\n");
    if (manager->waitForOutput("\na " + idOf(i) + " ", 10s))
      ours.ms.push_back((stamp(manager->output(), "a " + idOf(i) + " ") -
                         stamp(advertiser->output(), "t " + std::to_string(i) + " ")) /
                        1000.0);
    else
      ++ours.missed;

    const std::string theirs = "avahi-" + std::to_string(i);
    const auto start = std::chrono::steady_clock::now();
    auto published = hosts.start(1, {"avahi-publish", "-s", theirs, "_tsk._tcp", "7000", "x=1"});
    if (browse->waitForOutput("=;eth0;IPv4;" + theirs + ";", 10s))
      avahi.ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    else
      ++avahi.missed;
  }

  // 2. Status changes of record 0, each waited for on host 2, alternately with the bare update.
  auto bare = hosts.startAgent(1, "bareTextPublisher");
  auto bareSeen = hosts.startAgent(2, "bareTextBrowser");
  auto capture = hosts.start(1, {"tcpdump", "-i", "eth0", "--immediate-mode", "-n", "-tt", "-l",
                                 "-A", "-s0", "udp", "port", "5353"});
  if (!bare->waitForLine("ready", 10s) || !bareSeen->waitForLine("ready", 10s)) {
    std::cerr << bare->report() << bareSeen->report();
    return 1;
  }
  std::this_thread::sleep_for(2s);  // the capture running, the first announcements over
  CChangeSplit oursSplit, bareSplit;
  for (int i = 1; i <= changes; ++i) {
    const std::string value = std::to_string(i * 4);
    advertiser->send("status 0 " + value + "\n");
    const std::string seen = "\nc " + idOf(0) + " " + value + " ";
    if (manager->waitForOutput(seen, 10s) && advertiser->waitForOutput("\nd " + value + " ", 1s)) {
      const long long t = stamp(advertiser->output(), "t 0 ");
      const long long d = stamp(advertiser->output(), "d " + value + " ");
      const long long at = stamp(manager->output(), seen.substr(1));
      change.ms.push_back((at - t) / 1000.0);
      oursSplit.changes.push_back({t, d, at, "status=\"" + value + "\""});
    } else {
      ++change.missed;
      ++oursSplit.missed;
    }
    // The daemon draws the fraction of its jitters once per 10 s: rounds 3.4 s apart fall in
    // many of those windows, not in one.
    std::this_thread::sleep_for(1700ms);  // a benchmark's spacing, not a test's wait
    bare->send("txt " + value + "\n");
    const std::string bareLine = "\nbr " + value + " ";
    if (bareSeen->waitForOutput(bareLine, 10s) && bare->waitForOutput("\nbd " + value + " ", 1s)) {
      const long long t = stamp(bare->output(), "bt " + value + " ");
      bareSplit.changes.push_back({t, stamp(bare->output(), "bd " + value + " "),
                                   stamp(bareSeen->output(), bareLine.substr(1)),
                                   "s=" + value + "/"});
    } else {
      ++bareSplit.missed;
    }
    std::this_thread::sleep_for(1700ms);
  }
  std::this_thread::sleep_for(1s);  // the last packets through the capture
  const std::string packets = capture->output();
  if (changesOnly) {
    // Round by round, the daemon's part of each side (1.7 s apart): what one jitter draw gives.
    for (std::size_t i = 0; i < std::min(oursSplit.changes.size(), bareSplit.changes.size());
         ++i) {
      const auto& o = oursSplit.changes[i];
      const auto& b = bareSplit.changes[i];
      std::printf("round %zu: returned -> on the wire %.1f ms (ours), %.1f ms (avahi)\n", i + 1,
                  (wireTime(packets, o.marker, o.called) - o.returned) / 1000.0,
                  (wireTime(packets, b.marker, b.called) - b.returned) / 1000.0);
    }
    std::cout << "status changes, host 1 -> host 2, IPv4, " << changes << " of each:\n"
              << oursSplit.summary("replaceAdvertisement -> serviceChanged", packets) << "\n"
              << bareSplit.summary("avahi_entry_group_update_service_txt -> TXT browser",
                                   packets)
              << "\n";
    return 0;
  }

  // 3. Many advertisements from one advertiser.
  const int first = 1000;
  const std::size_t before = manager->output().size();
  advertiser->send("many " + std::to_string(first) + " " + std::to_string(count) + "\n");
  const std::string last = "\na " + idOf(first + count - 1) + " ";
  double allMs = -1;
  std::size_t seenAll = 0;
  for (auto until = std::chrono::steady_clock::now() + 120s;
       std::chrono::steady_clock::now() < until;) {
    manager->waitForOutput(last, 1s);
    const std::string out = eventsSince(*manager, before);
    seenAll = countLines(out, "a BE4C0000-0000-4000-8000-");
    if (seenAll >= static_cast<std::size_t>(count)) {
      long long latest = 0;
      for (std::size_t at = out.find("\na "); at != std::string::npos; at = out.find("\na ", at + 1))
        latest = std::max(latest, std::stoll(out.substr(out.find(' ', at + 3) + 1)));
      allMs = (latest - stamp(advertiser->output(), "many t ")) / 1000.0;
      break;
    }
  }
  std::cout << "after the burst: host 2's avahi cache " << cacheText(2)
            << "\n  mDNS sockets (receive buffer, datagrams dropped for a full one): host 1 "
            << mdnsSocketsText(avahiOf(hosts.host(1).initPid)) << "; host 2 "
            << mdnsSocketsText(avahiOf(hosts.host(2).initPid)) << "\n";
  if (seenAll < static_cast<std::size_t>(count)) {
    const std::string out = eventsSince(*manager, before);
    std::vector<std::string> missing;
    for (int i = first; i < first + count; ++i)
      if (out.find("\na " + idOf(i) + " ") == std::string::npos) missing.push_back(idOf(i));
    std::cout << "missing:";
    for (const std::string& id : missing) std::cout << " " << id;
    std::cout << "\nthe advertiser's stderr:\n" << advertiser->errors() << "the manager's stderr:\n"
              << manager->errors();
    // Where the missing ones are: registered on host 1 (its own browse lists its own services),
    // listed on host 2, and in host 2's cache.
    for (int host : {1, 2}) {
      auto look = hosts.run(host, {"avahi-browse", "-rpt", "_tsk._tcp"}, 20s);
      std::istringstream lines(look->output());
      std::size_t listed = 0;
      for (std::string line; std::getline(lines, line);)
        for (const std::string& id : missing)
          if (line.find(id) != std::string::npos && ++listed <= 4)
            std::cout << "host " << host << ": " << line.substr(0, 140) << "\n";
      std::cout << "host " << host << "'s avahi-browse lists " << listed << " lines of the missing\n";
    }
    const std::size_t from = daemons[2]->errors().size();
    avahiCacheSizes(*daemons[2], avahiOf(hosts.host(2).initPid));
    std::istringstream dump(daemons[2]->errors().substr(from));
    for (std::string line; std::getline(dump, line);)
      for (const std::string& id : missing)
        if (line.find(id) != std::string::npos) std::cout << "host 2's cache: " << line.substr(0, 160) << "\n";
    std::cout << std::flush;
  }
  const std::size_t afterAll = manager->output().size();
  std::this_thread::sleep_for(hold);  // a benchmark's measured hold, not a test's wait
  const std::string during = manager->output().substr(afterAll);
  const std::size_t events = countLines(during, "a ") + countLines(during, "u ") +
                             countLines(during, "c ");

  std::cout << "DNS-SD transport (default kind), host 1 -> host 2, IPv4:\n"
            << "startAdvertising -> serviceAvailable (ours): " << ours.summary() << "\n"
            << "avahi-publish started -> avahi-browse -rp resolved: " << avahi.summary() << "\n"
            << "replaceAdvertisement (new status) -> serviceChanged: " << change.summary() << "\n"
            << oursSplit.summary("  of which", packets) << "\n"
            << bareSplit.summary("avahi_entry_group_update_service_txt -> TXT browser", packets)
            << "\n"
            << count << " advertisements from one advertiser: " << seenAll << " seen";
  if (allMs >= 0) std::cout << ", all after " << allMs << " ms";
  std::cout << "; events during " << std::chrono::duration_cast<std::chrono::seconds>(hold).count()
            << " s without change: " << events << "\n";
  return 0;
}
