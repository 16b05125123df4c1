// A farm of test hosts (see docs/performance.md, "A farm of a hundred hosts"): every host runs
// one process that advertises a number of services with one advertiser of the default kind; a
// service manager on one more host must see them all, stay quiet while nothing changes, and
// report the services of hosts cut from the network without a goodbye as unavailable. The run
// is repeated with the hosts split over two subnets joined by a router whose avahi-daemon
// reflects mDNS.
//
// Run as root (test hosts), outside CI (a full run takes about a quarter of an hour):
//   build/bench/bench_FarmBench [--hosts 100] [--services 10] [--cut 10] [--hold 300]
//                               [--subnets 1|2|both] [--kind 0] [--no-ipv6] [--avahi-objects N]
//                               [--avahi-cache N] [--router-cache N] [--mdns-rcvbuf BYTES]
//                               [--manager-cpu N] [--start-spread SECONDS] [--quick]
// --quick: 20 hosts, 30 s of holding. --no-ipv6: hosts and avahi with IPv4 only. --kind picks
// another advertisement kind (2: multicast) to compare. --avahi-objects N: the manager's
// avahi-daemon lets one client hold N objects (browsers, resolvers) instead of its default
// 1,024, which a receiver of a few hundred services uses up (docs/deployment.md). --avahi-cache
// N: the manager's avahi-daemon caches up to N records per interface (cache-entries-max, 4,096
// by default; a record that finds the cache full is not cached, so it is never seen).
// --router-cache N: the same for the reflecting router (0: it caches nothing, so it answers no
// query from its cache). --mdns-rcvbuf BYTES: the manager's and the router's avahi-daemon get
// that receive buffer on their mDNS sockets instead of net.core.rmem_default (212,992 bytes
// here), whose overflow drops announcements (bench/preload/MDNSReceiveBuffer.cpp). The
// manager's daemon runs under the benchmark so that the records in its cache and its dropped
// datagrams are counted (after discovery, holding and the cut). --manager-cpu N: that daemon runs
// on CPU N alone (the benchmark's own CPUs stay for the other hosts), as on a farm where every
// host has its own CPU. --start-spread SECONDS: the hosts start one after the other over that
// time, as a farm boots, instead of all at once. Every wait is bounded; the figures are printed
// as text.
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Advertising/CAdvertisement.h"
#include "Advertising/IAdReceiver.h"
#include "Advertising/IAdvertiser.h"
#include "ServiceManager/IServiceManager.h"
#include "BenchAvahi.h"
#include "BenchHosts.h"
#include "support/CTestAgent.h"
#include "support/CTestHosts.h"
#include "support/ServiceManagerAgent.h"

using namespace kavra;
using namespace kavra::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

long long nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A UUID (DNS-SD instance names end in one) that tells host and service: ...-HHHHHHSSSSSS.
std::string serviceID(int host, int service) {
  char id[48];
  std::snprintf(id, sizeof id, "5E1F0A2B-FA12-4000-8000-%06d%06d", host, service);
  return id;
}

// The host of a service ID made by serviceID.
int hostOf(const std::string& id) { return std::atoi(id.substr(24, 6).c_str()); }

IAdvertisementRef record(int host, int service, const std::string& address) {
  // The size of a typical service record (name, kind, description, session, URL, status).
  return IAdvertisement::New(ostrix::CSTR(serviceID(host, service)),
                             ostrix::CSTR("render-node-" + std::to_string(service)),
                             ostrix::CSTR("kavra.render"),
                             ostrix::CSTR("render node of the benchmark farm"), nullptr,
                             ostrix::CSTR("session-0001"), 0,
                             CURL::New(("tcp://" + address + ":" + std::to_string(7000 + service)).c_str()),
                             false, -1);
}

// --- Agents ---------------------------------------------------------------------------------

// args: kind host address count. One advertiser of that kind with `count` records, started;
// prints "advertising MICROS" and keeps advertising until its input ends.
KAVRA_TEST_AGENT(farmAdvertiser) {
  const auto kind = static_cast<IAdvertisement::AdvertisementKind>(std::stoi(args.at(0)));
  const int host = std::stoi(args.at(1)), count = std::stoi(args.at(3));
  IAdvertiserRef advertiser =
      IAdvertiser::New(kind, 3, IAdvertiser::kDefaultBroadcastInterval,
                       IServiceManager::kMulticastAddress, IServiceManager::kMulticastPort);
  for (int i = 0; i < count; ++i) advertiser->addAdvertisement(record(host, i, args.at(2)));
  advertiser->startAdvertising();
  agentSay("advertising " + std::to_string(nowMicros()));
  for (std::string line; std::getline(std::cin, line);) {
  }
  advertiser->stopAdvertising();
  return 0;
}

// Prints every event as "EVENT ID MICROS", and "all MICROS" the first time `expected` services
// are available at once.
class CFarmListener : public IServiceManager::Listener {
 public:
  explicit CFarmListener(size_t expected) : _expected(expected) {}
  bool serviceAvailable(const IAdvertisementRef& ad) override {
    const std::string id = ad->serviceID()->getStringRef();
    std::lock_guard guard(_mutex);
    agentSay("available " + id + " " + std::to_string(nowMicros()));
    _present.insert(id);
    if (!_all && _present.size() >= _expected) {
      _all = true;
      agentSay("all " + std::to_string(nowMicros()));
    }
    return false;
  }
  void serviceUnavailable(const IAdvertisementRef& ad) override {
    const std::string id = ad->serviceID()->getStringRef();
    std::lock_guard guard(_mutex);
    agentSay("unavailable " + id + " " + std::to_string(nowMicros()));
    _present.erase(id);
  }
  void serviceChanged(const IAdvertisementRef& ad) override {
    const CURLRef address = ad->serviceAddress();
    agentSay("changed " + ad->serviceID()->getStringRef() + " " + std::to_string(nowMicros()) + " " +
             (address ? address->getString()->getStringRef() : std::string("-")) + " status " +
             std::to_string(ad->serviceStatus()));
  }

 private:
  std::mutex _mutex;
  const size_t _expected;
  std::set<std::string> _present;
  bool _all = false;
};

// args: kind expected. A service manager of that kind at the default timings, tuned in to
// "kavra."; prints "default-kind K", "listening", then every event (CFarmListener) until its
// input ends.
KAVRA_TEST_AGENT(farmManager) {
  agentSay("default-kind " + std::to_string(IAdvertisement::kDefaultAdvertisementKind));
  const auto kind = static_cast<IAdvertisement::AdvertisementKind>(std::stoi(args.at(0)));
  IServiceManagerRef manager =
      IServiceManager::New(kind, 3, ostrix::CSTR("kavra."), IAdReceiver::kDefaultUpdateFrequency,
                           IAdReceiver::kDefaultAgingThreshold);
  CFarmListener listener(std::stoul(args.at(1)));
  return listenUntilInputEnds(*manager, listener);
}

// --- Measuring processes --------------------------------------------------------------------

struct Usage {
  double cpuSeconds = 0;  // user and system time so far
  long rssKiB = 0;        // resident now
  long peakKiB = 0;       // resident at most (VmHWM)
};

Usage usageOf(pid_t pid) {
  Usage usage;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return usage;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  usage.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) usage.rssKiB = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) usage.peakKiB = std::stol(line.substr(6));
  }
  return usage;
}

// --- One run --------------------------------------------------------------------------------

struct Settings {
  int hosts = 100;
  int services = 10;
  int cut = 10;
  double holdSeconds = 300;
  int kind = IAdvertisement::kDefaultAdKind;
  bool ipv6 = true;
  long avahiObjects = 0;  // objects-per-client-max of the manager's avahi-daemon; 0: its default
  long avahiCache = 0;    // cache-entries-max of the manager's avahi-daemon; 0: its default
  long routerCache = -1;  // cache-entries-max of the router's avahi-daemon; -1: its default
  long receiveBuffer = 0;  // bytes asked for the mDNS sockets of the manager's and router's daemons
  int managerCpu = -1;     // the one CPU of the manager's avahi-daemon; -1: the benchmark's
  double startSpreadSeconds = 0;  // over which the hosts start one after the other
};

struct Event {
  std::string what, id;
  long long micros;
  std::string rest;  // of a change: the new address and status
};

std::vector<Event> eventsOf(const std::string& output) {
  std::vector<Event> events;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Event e;
    if (words >> e.what >> e.id >> e.micros &&
        (e.what == "available" || e.what == "unavailable" || e.what == "changed")) {
      std::getline(words, e.rest);
      events.push_back(e);
    }
  }
  return events;
}

long long valueAfter(const std::string& output, const std::string& prefix) {
  const size_t at = output.find(prefix);
  return at == std::string::npos ? -1 : std::stoll(output.substr(at + prefix.size()));
}

std::string seconds(long long micros) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(micros) / 1e6);
  return text;
}

std::string usageText(const Usage& before, const Usage& after, double wallSeconds) {
  char text[160];
  const double cpu = after.cpuSeconds - before.cpuSeconds;
  if (wallSeconds > 0) {
    std::snprintf(text, sizeof text, "CPU %.2f s (%.1f%% of one core), RSS %ld KiB, peak %ld KiB",
                  cpu, 100.0 * cpu / wallSeconds, after.rssKiB, after.peakKiB);
  } else {
    std::snprintf(text, sizeof text, "CPU %.2f s, RSS %ld KiB, peak %ld KiB", cpu, after.rssKiB,
                  after.peakKiB);
  }
  return text;
}

// Every thread of process `pid` runs on `cpu` only.
bool pinToCpu(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  int tasks = 0, pinned = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    ++tasks;
    pinned += ::sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename())), sizeof set, &set) == 0;
  }
  return tasks > 0 && pinned == tasks;  // every thread, not only the last one listed
}

// Cuts a host from its bridge: the bridge's port goes down, so nothing of the host (no goodbye
// either) reaches any other host from then on.
bool cutHost(const CTestHosts& hosts, int index) {
  const std::string command = "nsenter --net=/proc/" +
                              std::to_string(hosts.bridgePid(hosts.host(index).subnet)) +
                              "/ns/net ip link set h" + std::to_string(index) + " down";
  return std::system(command.c_str()) == 0;
}

// Reports one farm: `settings.hosts` advertising hosts and the manager's host after them.
void runFarm(const Settings& settings, int subnets) {
  const int managerHost = settings.hosts + 1;
  const size_t expected = static_cast<size_t>(settings.hosts * settings.services);
  std::cout << "== " << settings.hosts << " hosts x " << settings.services << " services, kind "
            << settings.kind << (settings.ipv6 ? ", IPv4 and IPv6" : ", IPv4 only") << ", " << subnets << (subnets == 1 ? " subnet" : " subnets (reflecting router)")
            << "\n" << std::flush;
  const auto built0 = Clock::now();
  CTestHosts hosts(managerHost, {.ipv6 = settings.ipv6, .subnets = subnets});
  std::cout << "hosts built in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - built0).count()
            << " ms; manager on " << hosts.host(managerHost).name << " (subnet "
            << hosts.host(managerHost).subnet << ")\n";

  // The manager's avahi-daemon runs under the benchmark, so that its cache can be counted.
  std::vector<std::string> managerSettings;
  if (settings.avahiObjects > 0)
    managerSettings.push_back("objects-per-client-max=" + std::to_string(settings.avahiObjects));
  if (settings.avahiCache > 0)
    managerSettings.push_back("cache-entries-max=" + std::to_string(settings.avahiCache));
  if (!addAvahiServerSettings(hosts, managerHost, managerSettings))
    std::cout << "could not change the manager's avahi-daemon.conf\n";
  for (const std::string& line : managerSettings) std::cout << "manager's avahi-daemon: " << line << "\n";
  const CTestProcessPtr managerDaemon = startAvahiUnderBench(hosts, managerHost, settings.receiveBuffer);
  if (!managerDaemon) {
    std::cout << "the manager's avahi-daemon did not start\n";
    return;
  }
  CTestProcessPtr routerDaemon;
  if (subnets > 1 && (settings.routerCache >= 0 || settings.receiveBuffer > 0)) {
    if (settings.routerCache >= 0) {
      const std::string line = "cache-entries-max=" + std::to_string(settings.routerCache);
      if (!addAvahiServerSettings(hosts, CTestHosts::kRouter, {line}))
        std::cout << "could not change the router's avahi-daemon.conf\n";
      std::cout << "router's avahi-daemon: " << line << "\n";
    }
    routerDaemon = startAvahiUnderBench(hosts, CTestHosts::kRouter, settings.receiveBuffer);
    if (!routerDaemon) {
      std::cout << "the router's avahi-daemon did not start\n";
      return;
    }
  }
  auto manager = hosts.startAgent(managerHost, "farmManager",
                                  {std::to_string(settings.kind), std::to_string(expected)});
  if (!manager->waitForLine("listening", 20s)) {
    std::cout << "the manager did not start\n" << manager->report() << "\n";
    return;
  }
  std::cout << "kind 0 stands for kind " << valueAfter(manager->output(), "default-kind ")
            << " (the default of an empty configuration)\n";
  const pid_t managerAvahi = avahiOf(hosts.host(managerHost).initPid);
  std::cout << "manager's avahi-daemon: process " << managerAvahi << "\n" << std::flush;
  if (settings.managerCpu >= 0)
    std::cout << "manager's avahi-daemon "
              << (pinToCpu(managerAvahi, settings.managerCpu) ? "pinned to CPU " : "NOT pinned to CPU ")
              << settings.managerCpu << "\n";
  auto printCache = [&](const char* when) {
    std::cout << "  records in the manager's avahi cache " << when << ": "
              << cacheSizesText(avahiCacheSizes(*managerDaemon, managerAvahi)) << "\n"
              << "  mDNS sockets (receive buffer, datagrams dropped for a full one so far): manager's daemon "
              << mdnsSocketsText(managerAvahi);
    if (subnets > 1) std::cout << "; router's " << mdnsSocketsText(avahiOf(hosts.router().initPid));
    std::cout << "\n" << std::flush;
  };
  const Usage manager0 = usageOf(manager->pid()), avahi0 = usageOf(managerAvahi);

  // Start every advertiser; the last one's start is the reference for "all seen".
  std::vector<CTestProcessPtr> advertisers;
  const long long firstStart = nowMicros();
  const auto startGap = std::chrono::duration<double>(settings.startSpreadSeconds /
                                                      std::max(1, settings.hosts - 1));
  for (int k = 1; k <= settings.hosts; ++k) {
    if (k > 1 && settings.startSpreadSeconds > 0) std::this_thread::sleep_for(startGap);
    advertisers.push_back(hosts.startAgent(k, "farmAdvertiser",
                                           {std::to_string(settings.kind), std::to_string(k),
                                            hosts.host(k).ipv4, std::to_string(settings.services)}));
  }
  long long lastStart = 0;
  for (auto& a : advertisers) {
    if (!a->waitForOutput("advertising ", 30s)) {
      std::cout << "an advertiser did not start\n" << a->report() << "\n";
      return;
    }
    lastStart = std::max(lastStart, valueAfter(a->output(), "advertising "));
  }
  const bool all = manager->waitForOutput("all ", 120s);
  const long long allAt = valueAfter(manager->output(), "all ");
  const Usage manager1 = usageOf(manager->pid()), avahi1 = usageOf(managerAvahi);
  const double discoverySeconds = static_cast<double>(nowMicros() - firstStart) / 1e6;
  std::cout << "advertisers started in " << seconds(lastStart - firstStart) << "\n";
  const std::vector<Event> found = eventsOf(manager->output());
  std::set<std::string> seen;
  std::vector<long long> arrivals;  // of each service's first available event, after the last start
  for (const Event& e : found)
    if (e.what == "available" && seen.insert(e.id).second) arrivals.push_back(e.micros - lastStart);
  if (all) {
    std::cout << "all " << expected << " services seen " << seconds(allAt - lastStart)
              << " after the last host's start (" << seconds(allAt - firstStart) << " after the first)\n";
  } else {
    std::cout << "NOT all " << expected << " services seen within 120 s: " << seen.size() << "; missing:";
    int listed = 0;
    for (int k = 1; k <= settings.hosts; ++k)
      for (int i = 0; i < settings.services; ++i)
        if (!seen.count(serviceID(k, i)) && listed++ < 20) std::cout << " " << serviceID(k, i);
    std::cout << (listed > 20 ? " ..." : "") << "\n";
    // What the advertising processes of the hosts with missing services said (a refused
    // registration is said there).
    std::set<int> saidFor;
    for (int k = 1; k <= settings.hosts && saidFor.size() < 5; ++k)
      for (int i = 0; i < settings.services; ++i)
        if (!seen.count(serviceID(k, i)) && saidFor.insert(k).second) {
          const std::string said = advertisers[static_cast<size_t>(k - 1)]->errors();
          const pid_t daemon = avahiOf(hosts.host(k).initPid);
          std::cout << "  host " << k << "'s advertiser said: "
                    << (said.empty() ? std::string("nothing") : said.substr(0, 600))
                    << "; its avahi-daemon: "
                    << (daemon ? "process " + std::to_string(daemon) : std::string("none")) << "\n";
        }
  }
  if (!arrivals.empty()) {
    std::cout << "  after the last host's start: the first " << seconds(arrivals.front());
    for (double share : {0.5, 0.9, 0.99}) {
      const size_t n = static_cast<size_t>(share * static_cast<double>(expected));
      if (n >= 1 && n <= arrivals.size())
        std::cout << ", " << static_cast<int>(share * 100) << "% " << seconds(arrivals[n - 1]);
    }
    // The longest wait between two arrivals, and how many came together at its end (within
    // 0.2 s): a receiver held back shows as a gap followed by a bunch.
    size_t gapEnd = 0;
    for (size_t i = 1; i < arrivals.size(); ++i)
      if (arrivals[i] - arrivals[i - 1] > arrivals[gapEnd] - (gapEnd ? arrivals[gapEnd - 1] : arrivals[0]))
        gapEnd = i;
    size_t bunch = 0;
    while (gapEnd + bunch < arrivals.size() && arrivals[gapEnd + bunch] - arrivals[gapEnd] <= 200'000) ++bunch;
    if (gapEnd > 0)
      std::cout << "; the longest wait between two arrivals " << seconds(arrivals[gapEnd] - arrivals[gapEnd - 1])
                << ", until " << seconds(arrivals[gapEnd]) << ", then " << bunch << " within 0.2 s";
    std::cout << "\n";
  }
  std::cout << "  manager during discovery: " << usageText(manager0, manager1, discoverySeconds) << "\n";
  std::cout << "  its avahi-daemon:         " << usageText(avahi0, avahi1, discoverySeconds) << "\n";
  printCache("after discovery");

  // Hold: nothing changes, so nothing may be reported but the arrival of services still missing.
  const size_t eventsAtAll = found.size();
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.holdSeconds));
  const std::vector<Event> held = eventsOf(manager->output());
  const Usage manager2 = usageOf(manager->pid()), avahi2 = usageOf(managerAvahi);
  std::vector<Event> spuriousHeld;
  long late = 0;
  for (size_t i = eventsAtAll; i < held.size(); ++i) {
    if (held[i].what == "available" && seen.insert(held[i].id).second) ++late;
    else spuriousHeld.push_back(held[i]);
  }
  std::cout << "events during " << settings.holdSeconds << " s without change: " << spuriousHeld.size()
            << " (spurious); services seen late: " << late << ", " << seen.size() << " of " << expected
            << " seen at the end\n";
  for (size_t i = 0; i < spuriousHeld.size() && i < 10; ++i)
    std::cout << "  " << spuriousHeld[i].what << " " << spuriousHeld[i].id << spuriousHeld[i].rest << "\n";
  std::cout << "  manager while holding:    " << usageText(manager1, manager2, settings.holdSeconds) << "\n";
  std::cout << "  its avahi-daemon:         " << usageText(avahi1, avahi2, settings.holdSeconds) << "\n";
  printCache("after holding");
  Usage advertiserMax, advertiserAvahiMax;
  double advertiserCpu = 0, advertiserAvahiCpu = 0;
  for (int k = 1; k <= settings.hosts; ++k) {
    const Usage a = usageOf(advertisers[static_cast<size_t>(k - 1)]->pid());
    const Usage d = usageOf(avahiOf(hosts.host(k).initPid));
    advertiserCpu += a.cpuSeconds;
    advertiserAvahiCpu += d.cpuSeconds;
    advertiserMax.cpuSeconds = std::max(advertiserMax.cpuSeconds, a.cpuSeconds);
    advertiserMax.peakKiB = std::max(advertiserMax.peakKiB, a.peakKiB);
    advertiserAvahiMax.cpuSeconds = std::max(advertiserAvahiMax.cpuSeconds, d.cpuSeconds);
    advertiserAvahiMax.peakKiB = std::max(advertiserAvahiMax.peakKiB, d.peakKiB);
  }
  std::printf("  advertising processes since their start: CPU mean %.2f s, max %.2f s; peak RSS max %ld KiB\n",
              advertiserCpu / settings.hosts, advertiserMax.cpuSeconds, advertiserMax.peakKiB);
  std::printf("  their avahi-daemons since the start:     CPU mean %.2f s, max %.2f s; peak RSS max %ld KiB\n",
              advertiserAvahiCpu / settings.hosts, advertiserAvahiMax.cpuSeconds, advertiserAvahiMax.peakKiB);
  std::fflush(stdout);

  // Cut hosts spread over the farm (and so over both subnets) without a goodbye.
  std::set<int> cut;
  for (int i = 0; i < settings.cut; ++i) cut.insert(1 + i * settings.hosts / settings.cut);
  const long long cutAt = nowMicros();
  for (int k : cut) {
    if (!cutHost(hosts, k)) std::cout << "could not cut host " << k << "\n";
  }
  std::set<std::string> gone;
  const auto deadline = Clock::now() + 300s;
  size_t wanted = 0;  // the cut hosts' services that were seen
  for (const std::string& id : seen) wanted += cut.count(hostOf(id));
  std::vector<Event> after;
  while (Clock::now() < deadline) {
    after = eventsOf(manager->output());
    gone.clear();
    for (size_t i = held.size(); i < after.size(); ++i)
      if (after[i].what == "unavailable" && cut.count(hostOf(after[i].id))) gone.insert(after[i].id);
    if (gone.size() >= wanted) break;
    std::this_thread::sleep_for(500ms);
  }
  long long first = -1, last = -1;
  long spurious = 0;
  std::string othersText;  // the first ten of them
  std::map<int, long long> lastBySubnet;
  for (size_t i = held.size(); i < after.size(); ++i) {
    const Event& e = after[i];
    if (e.what == "unavailable" && cut.count(hostOf(e.id))) {
      const long long t = e.micros - cutAt;
      if (first < 0 || t < first) first = t;
      last = std::max(last, t);
      long long& bySubnet = lastBySubnet[hosts.host(hostOf(e.id)).subnet];
      bySubnet = std::max(bySubnet, t);
    } else {
      if (++spurious <= 10) othersText += "\n  " + e.what + " " + e.id + " after " + seconds(e.micros - cutAt) + e.rest;
    }
  }
  std::cout << "cut " << cut.size() << " hosts: " << gone.size() << " of " << wanted
            << " services reported unavailable";
  if (first >= 0) std::cout << ", the first after " << seconds(first) << ", the last after " << seconds(last);
  std::cout << "; other events: " << spurious << othersText << "\n";
  if (subnets > 1)
    for (const auto& [subnet, t] : lastBySubnet)
      std::cout << "  hosts of subnet " << subnet << (subnet == hosts.host(managerHost).subnet ? " (the manager's)" : " (across the router)")
                << ": the last after " << seconds(t) << "\n";
  const Usage manager3 = usageOf(manager->pid()), avahi3 = usageOf(managerAvahi);
  printCache("after the cut");
  // A DNS-SD object its daemon left unanswered, or refused, is said on the manager's stderr.
  const std::string said = manager->errors();
  std::cout << "  the manager said on stderr: "
            << (said.empty() ? std::string("nothing") : said.substr(0, 1200)) << "\n";
  std::cout << "  manager over the whole run: " << usageText(manager0, manager3, 0) << "\n";
  std::cout << "  its avahi-daemon:           " << usageText(avahi0, avahi3, 0) << "\n\n" << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (runAgentOrRequireHosts(argc, argv, status)) return status;
  Settings settings;
  std::vector<int> layouts{1, 2};
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto number = [&](auto& into) {
      if (!value) throw std::invalid_argument(option + " needs a value");
      into = static_cast<std::remove_reference_t<decltype(into)>>(std::stod(value));
      ++i;
    };
    if (option == "--hosts") number(settings.hosts);
    else if (option == "--services") number(settings.services);
    else if (option == "--cut") number(settings.cut);
    else if (option == "--hold") number(settings.holdSeconds);
    else if (option == "--kind") number(settings.kind);
    else if (option == "--quick") settings.hosts = 20, settings.holdSeconds = 30;
    else if (option == "--no-ipv6") settings.ipv6 = false;
    else if (option == "--avahi-objects") number(settings.avahiObjects);
    else if (option == "--avahi-cache") number(settings.avahiCache);
    else if (option == "--router-cache") number(settings.routerCache);
    else if (option == "--mdns-rcvbuf") number(settings.receiveBuffer);
    else if (option == "--manager-cpu") number(settings.managerCpu);
    else if (option == "--start-spread") number(settings.startSpreadSeconds);
    else if (option == "--subnets" && value) {
      const std::string v = value;
      layouts = v == "both" ? std::vector<int>{1, 2} : std::vector<int>{std::stoi(v)};
      ++i;
    } else {
      std::cerr << "usage: " << argv[0]
                << " [--hosts N] [--services N] [--cut N] [--hold SECONDS] [--subnets 1|2|both]"
                   " [--kind K] [--no-ipv6] [--avahi-objects N] [--avahi-cache N]"
                   " [--router-cache N] [--mdns-rcvbuf BYTES] [--manager-cpu N]"
                   " [--start-spread SECONDS] [--quick]\n";
      return 2;
    }
  }
  if (settings.hosts < 1 || settings.hosts > 249 || settings.cut > settings.hosts) {
    std::cerr << "1 to 249 hosts, and no more cut than there are\n";
    return 2;
  }
  // The default kind is whatever the configuration says; give the processes an empty one so
  // that it is the library's own default.
  const std::string config = "/tmp/kavra-farm-bench-" + std::to_string(::getpid()) + ".conf";
  std::ofstream(config) << "# the farm benchmark: no settings\n";
  ::setenv("KAVRA_CONFIG", config.c_str(), 1);
  for (int subnets : layouts) runFarm(settings, subnets);
  std::filesystem::remove(config);
  return 0;
}
