// Multicast benchmarks on isolated test hosts (see docs/performance.md, section "Multicast"):
//  1. capacity: the largest number of records that one receiver on host 2 tracks from host 1
//     with no spurious removal, at the default intervals scaled down by kScale, with the receive
//     buffer the library asks for and with the kernel's default buffer;
//  2. latency: from startAdvertising on host 1 to serviceAvailable in a service manager on host 2;
//  3. latency on one host, through the force notification.
// Run as root (test hosts): build-*/bench/bench_MulticastBench [--quick] [--latency-only]
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Advertising/CAdvertisement.h"
#include "Advertising/IAdReceiver.h"
#include "Advertising/IAdvertiser.h"
#include "Advertising/Multicast/CMAdReceiver.h"
#include "Advertising/Multicast/CMulticastGroupSource.h"
#include "ServiceManager/IServiceManager.h"
#include "BenchHosts.h"
#include "support/CTestAgent.h"
#include "support/CTestHosts.h"

using namespace kavra;
using namespace kavra::test;
using namespace std::chrono_literals;

namespace {

constexpr unsigned int kGroup = 0xE22D2D2D;  // 226.45.45.45
constexpr unsigned short kPort = 1334;
// The default intervals (broadcast 2 s, pass 5 s, aging 30 s) divided by this factor.
constexpr double kScale = 10.0;
// The receive buffer a socket gets when nobody asks (net.core.rmem_default); asking for half
// of it gives it, as the kernel doubles requests.
constexpr int kKernelDefaultRequest = 212992 / 2;

long long nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string recordID(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "r%06d", i);
  return id;
}

IAdvertisementRef record(const std::string& id, const std::string& host) {
  // The size of a typical service record (name, kind, description, host, URL, status).
  return IAdvertisement::New(ostrix::CSTR(id), ostrix::CSTR("render-node-" + id),
                             ostrix::CSTR("com.example.render.node"),
                             ostrix::CSTR("render node of the benchmark farm"), nullptr,
                             ostrix::CSTR("session-0001"), 0,
                             CURL::New(("tcp://" + host + ":7000").c_str()), false, -1);
}

// Tracks the set a receiver reports: how many records are present, how often one went away.
class CTrackingListener : public IAdReceiver::Listener {
 public:
  explicit CTrackingListener(size_t expected) : _expected(expected) {}
  void adUpdate(const AdvertisementMap& advertisements) override {
    std::lock_guard guard(_mutex);
    std::set<std::string> current;
    for (const auto& [id, ad] : advertisements) current.insert(id->getStringRef());
    for (const auto& id : _present)
      if (!current.count(id)) ++_removals;
    _present = std::move(current);
    if (_expected && !_complete && _present.size() >= _expected) {
      _complete = true;
      agentSay("complete");
    }
  }
  std::string report() {
    std::lock_guard guard(_mutex);
    return "report present=" + std::to_string(_present.size()) +
           " removals=" + std::to_string(_removals);
  }

 private:
  std::mutex _mutex;
  size_t _expected;
  bool _complete = false;
  std::set<std::string> _present;
  long _removals = 0;
};

// --- Agents ---------------------------------------------------------------------------------

// args: interval address count. Advertises `count` records and waits for end of input.
KAVRA_TEST_AGENT(benchAdvertiseMany) {
  IAdvertiserRef advertiser = IAdvertiser::New(IAdvertisement::kMulticastAdKind, 3,
                                               std::stod(args.at(0)), kGroup, kPort);
  const int count = std::stoi(args.at(2));
  for (int i = 0; i < count; ++i) advertiser->addAdvertisement(record(recordID(i), args.at(1)));
  advertiser->startAdvertising();
  agentSay("advertising");
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}

// args: updateFrequency agingThreshold expected buffer(library|kernel). Tracks the set; prints
// "complete" when `expected` records are present and, for every input line, "report ...".
KAVRA_TEST_AGENT(benchTrack) {
  const double frequency = std::stod(args.at(0)), aging = std::stod(args.at(1));
  IAdReceiverRef receiver;
  const long perPass = CMAdReceiver::configuredMaxDatagramsPerPass();
  if (args.at(3) == "kernel") {
    ostrix::TSharedRef<CMulticastGroupSource> source(
        new CMulticastGroupSource(kGroup, kPort, kKernelDefaultRequest));
    agentSay("buffer " + std::to_string(source->receiveBufferSize()));
    receiver = new CMAdReceiver(3, frequency, aging, IDatagramSourceRef(source.get()),
                                CLocalNotifications::distributed(), perPass);
  } else {
    {
      // The size the library's request gets, as a socket of the same request shows it.
      ostrix::TSharedRef<CMulticastGroupSource> probe(new CMulticastGroupSource(
          kGroup, kPort, static_cast<size_t>(perPass) * CMAdReceiver::kReceiveBufferBytesPerDatagram));
      agentSay("buffer " + std::to_string(probe->receiveBufferSize()));
    }
    receiver = IAdReceiver::New(IAdvertisement::kMulticastAdKind, 3, frequency, aging, kGroup,
                                kPort);
  }
  CTrackingListener listener(std::stoul(args.at(2)));
  receiver->addListener(listener, false);
  receiver->startReceiving();
  agentSay("receiving");
  for (std::string line; std::getline(std::cin, line);) agentSay(listener.report());
  receiver->stopReceiving(true);
  receiver->removeListener(listener);
  return 0;
}

// Prints "seen ID MICROS" when a service becomes available.
class CSeeingListener : public IServiceManager::Listener {
 public:
  bool serviceAvailable(const IAdvertisementRef& ad) override {
    agentSay("seen " + ad->serviceID()->getStringRef() + " " + std::to_string(nowMicros()));
    return false;
  }
  void serviceUnavailable(const IAdvertisementRef&) override {}
  void serviceChanged(const IAdvertisementRef&) override {}
};

// args: updateFrequency. A service manager over multicast; prints "seen ID MICROS" when each
// service becomes available.
KAVRA_TEST_AGENT(benchSee) {
  IServiceManagerRef manager = IServiceManager::New(
      IAdvertisement::kMulticastAdKind, 3, nullptr, std::stod(args.at(0)), 3600);
  CSeeingListener listener;
  manager->addListener(listener, false);
  manager->startListening();
  agentSay("receiving");
  for (std::string line; std::getline(std::cin, line);) {
  }
  manager->stopListening();
  manager->removeListener(listener);
  return 0;
}

// args: interval address. For every input line "start ID": a new advertiser with one record
// ID, started; prints "started ID MICROS" with the time just before startAdvertising. The
// advertiser of the previous line is destroyed first.
KAVRA_TEST_AGENT(benchStart) {
  IAdvertiserRef advertiser;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("start ", 0) != 0) continue;
    advertiser = nullptr;
    const std::string id = line.substr(6);
    advertiser = IAdvertiser::New(IAdvertisement::kMulticastAdKind, 3, std::stod(args.at(0)),
                                  kGroup, kPort);
    advertiser->addAdvertisement(record(id, args.at(1)));
    const long long t0 = nowMicros();
    advertiser->startAdvertising();
    agentSay("started " + id + " " + std::to_string(t0));
  }
  return 0;
}

// --- The runs -------------------------------------------------------------------------------

long long valueAfter(const std::string& output, const std::string& prefix) {
  const size_t at = output.find(prefix);
  if (at == std::string::npos) return -1;
  return std::stoll(output.substr(at + prefix.size()));
}

struct Capacity {
  int records;
  bool complete;
  long removals;
  long long buffer;
  long long present = -1;  // records present when not all of them ever were
};

// One capacity run: `records` records for `hold` seconds after the receiver first has them all.
Capacity capacityRun(int records, const std::string& buffer, double hold) {
  CTestHosts hosts(2, {.avahi = false, .ipv6 = false});
  const double interval = 2.0 / kScale, frequency = 5.0 / kScale, aging = 30.0 / kScale;
  auto receiver = hosts.startAgent(2, "benchTrack",
                                   {std::to_string(frequency), std::to_string(aging),
                                    std::to_string(records), buffer});
  Capacity result{records, false, -1, -1};
  if (!receiver->waitForLine("receiving", 10s)) {
    std::cerr << receiver->report();
    return result;
  }
  result.buffer = valueAfter(receiver->output(), "buffer ");
  auto advertiser = hosts.startAgent(
      1, "benchAdvertiseMany", {std::to_string(interval), hosts.host(1).ipv4, std::to_string(records)});
  if (!advertiser->waitForLine("advertising", 30s)) {
    std::cerr << advertiser->report();
    return result;
  }
  result.complete = receiver->waitForLine("complete", std::chrono::milliseconds(
                                                          static_cast<long>(aging * 3000)));
  if (!result.complete) {
    receiver->send("report\n");
    if (receiver->waitForOutput("report ", 5s))
      result.removals = valueAfter(receiver->output(), "removals=");
    result.present = valueAfter(receiver->output(), "present=");
    return result;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(hold * 1000)));
  receiver->send("report\n");
  if (receiver->waitForOutput("report ", 10s))
    result.removals = valueAfter(receiver->output(), "removals=");
  return result;
}

struct Latency {
  std::vector<double> millis;
  std::string summary() const {
    if (millis.empty()) return "no sample";
    std::vector<double> s = millis;
    std::sort(s.begin(), s.end());
    char text[160];
    std::snprintf(text, sizeof text, "median %.2f ms, min %.2f ms, max %.2f ms (%zu runs)",
                  s[s.size() / 2], s.front(), s.back(), s.size());
    return text;
  }
};

// `trials` starts of a fresh advertiser on `advertiserHost`, seen by a receiver on
// `receiverHost` that polls every `frequency` seconds.
Latency latencyRun(int hostCount, int advertiserHost, int receiverHost, double frequency,
                   double interval, int trials) {
  CTestHosts hosts(hostCount, {.avahi = false, .ipv6 = false});
  auto receiver = hosts.startAgent(receiverHost, "benchSee", {std::to_string(frequency)});
  Latency result;
  if (!receiver->waitForLine("receiving", 10s)) return result;
  auto advertiser = hosts.startAgent(
      advertiserHost, "benchStart", {std::to_string(interval), hosts.host(advertiserHost).ipv4});
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> phase(0.0, std::min(frequency, 5.0));
  for (int i = 0; i < trials; ++i) {
    // Starts fall at random points of the receiver's polling cycle.
    std::this_thread::sleep_for(std::chrono::duration<double>(phase(random)));
    const std::string id = recordID(i);
    advertiser->send("start " + id + "\n");
    if (!advertiser->waitForOutput("started " + id + " ", 10s)) break;
    if (!receiver->waitForOutput("seen " + id + " ", std::chrono::milliseconds(
                                                         static_cast<long>(frequency * 2000 + 5000))))
      break;
    const long long t0 = valueAfter(advertiser->output(), "started " + id + " ");
    const long long t1 = valueAfter(receiver->output(), "seen " + id + " ");
    result.millis.push_back(static_cast<double>(t1 - t0) / 1000.0);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (runAgentOrRequireHosts(argc, argv, status)) return status;
  bool quick = false, latencyOnly = false;
  for (int i = 1; i < argc; ++i) {
    quick = quick || std::string(argv[i]) == "--quick";
    latencyOnly = latencyOnly || std::string(argv[i]) == "--latency-only";
  }
  const double hold = quick ? 6.0 : 15.0;  // seconds, after all records are present

  std::cout << "Multicast benchmark, intervals divided by " << kScale << ": broadcast "
            << 2.0 / kScale << " s, pass " << 5.0 / kScale << " s, aging " << 30.0 / kScale
            << " s; " << CMAdReceiver::configuredMaxDatagramsPerPass()
            << " datagrams per pass\n\n";
  const std::vector<int> sizes = quick ? std::vector<int>{250, 1000, 2000}
                                       : std::vector<int>{100, 150, 200, 250, 500, 1000, 1500, 2000, 3000, 3500, 4000};
  for (const std::string buffer : {"library", "kernel"}) {
    if (latencyOnly) break;
    std::cout << "capacity, " << buffer << " buffer:\n";
    int best = 0;
    for (int records : sizes) {
      const Capacity c = capacityRun(records, buffer, hold);
      std::cout << "  " << records << " records: buffer " << c.buffer << " bytes, "
                << (c.complete ? "all present" : "never all present (" + std::to_string(c.present) + " were)")
                << ", spurious removals " << c.removals << "\n"
                << std::flush;
      if (c.complete && c.removals == 0) best = records;
      else break;
    }
    std::cout << "  largest tracked without spurious removal: " << best << "\n\n";
  }

  const int trials = quick ? 5 : 10;
  std::cout << "startAdvertising to serviceAvailable:\n";
  std::cout << "latency host 1 -> host 2, receiver pass every 5 s: "
            << latencyRun(2, 1, 2, 5.0, 2.0, trials).summary() << "\n";
  std::cout << "latency host 1 -> host 2, receiver pass every 0.5 s: "
            << latencyRun(2, 1, 2, 0.5, 2.0, trials).summary() << "\n";
  std::cout << "latency on one host, force notification (passes and broadcasts an hour apart): "
            << latencyRun(1, 1, 1, 3600, 3600, quick ? 20 : 50).summary() << "\n";
  return 0;
}
