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
//                               [--quick]
// --quick: 20 hosts, 30 s of holding. --no-ipv6: hosts and avahi with IPv4 only. --kind picks
// another advertisement kind (2: multicast) to compare. --avahi-objects N: the manager's
// avahi-daemon lets one client hold N objects (browsers, resolvers) instead of its default
// 1,024, which a receiver of a few hundred services uses up (docs/deployment.md). Every wait is
// bounded; the figures are printed as text.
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

std::string netnsOf(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", error).string();
}

// The avahi-daemon of a host, found by its network namespace; 0 when there is none.
pid_t avahiOf(const CTestHost& host) {
  const std::string ns = netnsOf(host.initPid);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (command == "avahi-daemon" && netnsOf(pid) == ns) return pid;
  }
  return 0;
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

  if (settings.avahiObjects > 0) {
    // The manager's host's own copy of the configuration (see docs/deployment.md).
    const std::string line = "objects-per-client-max=" + std::to_string(settings.avahiObjects);
    auto set = hosts.run(managerHost, {"sed", "-i", "s/^\\[server\\]$/[server]\\n" + line + "/",
                                       "/etc/avahi/avahi-daemon.conf"});
    if (!set->succeeded()) std::cout << set->report() << "\n";
    hosts.stopAvahi(managerHost);
    hosts.startAvahi(managerHost);
    std::cout << "manager's avahi-daemon: " << line << "\n";
  }
  auto manager = hosts.startAgent(managerHost, "farmManager",
                                  {std::to_string(settings.kind), std::to_string(expected)});
  if (!manager->waitForLine("listening", 20s)) {
    std::cout << "the manager did not start\n" << manager->report() << "\n";
    return;
  }
  std::cout << "default kind of the configuration: " << valueAfter(manager->output(), "default-kind ")
            << "\n";
  const pid_t managerAvahi = avahiOf(hosts.host(managerHost));
  const Usage manager0 = usageOf(manager->pid()), avahi0 = usageOf(managerAvahi);

  // Start every advertiser; the last one's start is the reference for "all seen".
  std::vector<CTestProcessPtr> advertisers;
  const long long firstStart = nowMicros();
  for (int k = 1; k <= settings.hosts; ++k)
    advertisers.push_back(hosts.startAgent(k, "farmAdvertiser",
                                           {std::to_string(settings.kind), std::to_string(k),
                                            hosts.host(k).ipv4, std::to_string(settings.services)}));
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
  if (!all) {
    std::vector<Event> events = eventsOf(manager->output());
    std::cout << "NOT all " << expected << " services seen within 120 s: "
              << std::count_if(events.begin(), events.end(), [](const Event& e) { return e.what == "available"; })
              << " available events";
    if (!events.empty()) std::cout << ", the first " << seconds(events.front().micros - lastStart) << " after the last host's start";
    std::cout << "\n  manager:          " << usageText(manager0, manager1, discoverySeconds)
              << "\n  its avahi-daemon: " << usageText(avahi0, avahi1, discoverySeconds) << "\n\n";
    return;
  }
  std::cout << "all " << expected << " services seen " << seconds(allAt - lastStart)
            << " after the last host's start (" << seconds(allAt - firstStart) << " after the first)\n";
  std::cout << "  manager during discovery: " << usageText(manager0, manager1, discoverySeconds) << "\n";
  std::cout << "  its avahi-daemon:         " << usageText(avahi0, avahi1, discoverySeconds) << "\n";

  // Hold: nothing changes, so nothing may be reported.
  const size_t eventsAtAll = eventsOf(manager->output()).size();
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.holdSeconds));
  const std::vector<Event> held = eventsOf(manager->output());
  const Usage manager2 = usageOf(manager->pid()), avahi2 = usageOf(managerAvahi);
  std::cout << "events during " << settings.holdSeconds << " s without change: "
            << held.size() - eventsAtAll << " (spurious)\n";
  for (size_t i = eventsAtAll; i < held.size() && i < eventsAtAll + 10; ++i)
    std::cout << "  " << held[i].what << " " << held[i].id << held[i].rest << "\n";
  std::cout << "  manager while holding:    " << usageText(manager1, manager2, settings.holdSeconds) << "\n";
  std::cout << "  its avahi-daemon:         " << usageText(avahi1, avahi2, settings.holdSeconds) << "\n";
  Usage advertiserMax, advertiserAvahiMax;
  double advertiserCpu = 0, advertiserAvahiCpu = 0;
  for (int k = 1; k <= settings.hosts; ++k) {
    const Usage a = usageOf(advertisers[static_cast<size_t>(k - 1)]->pid());
    const Usage d = usageOf(avahiOf(hosts.host(k)));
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
  const size_t wanted = cut.size() * static_cast<size_t>(settings.services);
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
      ++spurious;
    }
  }
  std::cout << "cut " << cut.size() << " hosts: " << gone.size() << " of " << wanted
            << " services reported unavailable";
  if (first >= 0) std::cout << ", the first after " << seconds(first) << ", the last after " << seconds(last);
  std::cout << "; other events: " << spurious << "\n";
  if (subnets > 1)
    for (const auto& [subnet, t] : lastBySubnet)
      std::cout << "  hosts of subnet " << subnet << (subnet == hosts.host(managerHost).subnet ? " (the manager's)" : " (across the router)")
                << ": the last after " << seconds(t) << "\n";
  const Usage manager3 = usageOf(manager->pid()), avahi3 = usageOf(managerAvahi);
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
    else if (option == "--subnets" && value) {
      const std::string v = value;
      layouts = v == "both" ? std::vector<int>{1, 2} : std::vector<int>{std::stoi(v)};
      ++i;
    } else {
      std::cerr << "usage: " << argv[0]
                << " [--hosts N] [--services N] [--cut N] [--hold SECONDS] [--subnets 1|2|both]"
                   " [--kind K] [--no-ipv6] [--avahi-objects N] [--quick]\n";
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
