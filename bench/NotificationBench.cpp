// Time from addAdvertisement in one process to serviceAvailable in another process of the same
// machine: over local notifications (target under 2 ms), and over multicast at the default
// intervals for comparison. Runs on an isolated test host (needs root); both processes are
// agents of this program, and each record carries the moment it was added (CLOCK_MONOTONIC,
// which every process of the machine shares) so the listener measures the latency itself.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "Advertising/CAdvertisement.h"
#include "Advertising/IAdvertiser.h"
#include "ServiceManager/IServiceManager.h"
#include "support/CTestAgent.h"
#include "support/CTestHosts.h"

using namespace kavra;
using namespace kavra::test;
using namespace std::chrono_literals;

namespace {

long long monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// Prints "latency ID NANOSECONDS" when a service appears, "gone ID" when it goes.
class CLatencyListener : public IServiceManager::Listener {
 public:
  bool serviceAvailable(const IAdvertisementRef& ad) override {
    const long long now = monotonicNanoseconds();
    const auto data = ad->serviceData();
    const long long sent = data ? std::stoll(data->getStringRef()) : now;
    agentSay("latency " + ad->serviceID()->getStringRef() + " " + std::to_string(now - sent));
    return false;
  }
  void serviceUnavailable(const IAdvertisementRef& ad) override {
    agentSay("gone " + ad->serviceID()->getStringRef());
  }
  void serviceChanged(const IAdvertisementRef&) override {}
};

}  // namespace

// args: kind. A service manager of that kind (scope 3, default timings) printing latencies.
KAVRA_TEST_AGENT(benchManager) {
  const auto kind = static_cast<IAdvertisement::AdvertisementKind>(std::stoi(args.at(0)));
  IServiceManagerRef manager = IServiceManager::New(kind, 3, nullptr,
                                                    IAdReceiver::kDefaultUpdateFrequency,
                                                    IAdReceiver::kDefaultAgingThreshold);
  CLatencyListener listener;
  manager->addListener(listener, false);
  manager->startListening();
  agentSay("listening");
  for (std::string line; std::getline(std::cin, line);) {
  }
  manager->removeListener(listener);
  return 0;
}

// args: kind address. An advertiser of that kind (scope 3, default interval), advertising; on
// "add ID" it adds a record stamped with the moment of the call, on "remove ID" it removes it.
KAVRA_TEST_AGENT(benchAdvertiser) {
  const auto kind = static_cast<IAdvertisement::AdvertisementKind>(std::stoi(args.at(0)));
  IAdvertiserRef advertiser =
      IAdvertiser::New(kind, 3, IAdvertiser::kDefaultBroadcastInterval,
                       IServiceManager::kMulticastAddress, IServiceManager::kMulticastPort);
  advertiser->startAdvertising();
  agentSay("ready");
  const auto url = CURL::New(("tcp://" + args.at(1) + ":7000").c_str());
  for (std::string line; std::getline(std::cin, line);) {
    const bool add = line.rfind("add ", 0) == 0;
    const std::string id = line.substr(line.find(' ') + 1);
    auto ad = IAdvertisement::New(ostrix::CSTR(id), ostrix::CSTR("bench"),
                                  ostrix::CSTR("kavra.bench"), nullptr, nullptr, nullptr, 0, url,
                                  false, -1);
    if (add) {
      static_cast<CAdvertisement&>(*ad).setServiceData(
          ostrix::CSTR(std::to_string(monotonicNanoseconds())));
      advertiser->addAdvertisement(ad);
    } else {
      advertiser->removeAdvertisement(ad);
    }
  }
  return 0;
}

namespace {

std::unique_ptr<CTestHosts> gHosts;

// The latency that the manager reported for `id`, in seconds; negative when none came.
double awaitLatency(CTestProcess& manager, const std::string& id) {
  const std::string prefix = "latency " + id + " ";
  if (!manager.waitForOutput(prefix, 30s)) return -1;
  const std::string output = manager.output();
  const auto at = output.find(prefix);
  return std::stod(output.substr(at + prefix.size())) / 1e9;
}

// `spread`: a random wait of up to that many seconds before each add, so that adds fall at
// random moments of a periodic transport's cycle.
void BM_AddToAvailable(benchmark::State& state, int kind, bool removeAfter, double spread) {
  if (!gHosts) {
    state.SkipWithError(("isolated test hosts unavailable: " + CTestHosts::unavailableReason()).c_str());
    for (auto _ : state) {
    }
    return;
  }
  const std::string k = std::to_string(kind);
  auto manager = gHosts->startAgent(1, "benchManager", {k});
  auto advertiser = gHosts->startAgent(1, "benchAdvertiser", {k, gHosts->host(1).ipv4});
  if (!manager->waitForLine("listening", 10s) || !advertiser->waitForLine("ready", 10s)) {
    state.SkipWithError("agents did not start");
    for (auto _ : state) {
    }
    return;
  }
  std::this_thread::sleep_for(200ms);  // let the first passes of both sides go by
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> pause(0.0, spread);
  std::vector<double> samples;
  long n = 0;
  for (auto _ : state) {
    const std::string id = "k" + k + "-r" + std::to_string(++n);
    if (spread > 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::duration<double>(pause(random)));
      state.ResumeTiming();
    }
    advertiser->send("add " + id + "\n");
    const double seconds = awaitLatency(*manager, id);
    if (seconds < 0) {
      state.SkipWithError(("no serviceAvailable for " + id + "\n" + manager->report()).c_str());
      break;
    }
    state.SetIterationTime(seconds);
    samples.push_back(seconds);
    if (removeAfter) {
      advertiser->send("remove " + id + "\n");
      if (!manager->waitForLine("gone " + id, 30s)) {
        state.SkipWithError("no serviceUnavailable");
        break;
      }
    }
  }
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) { return samples[static_cast<size_t>(q * (samples.size() - 1))]; };
  state.counters["p50_ms"] = at(0.5) * 1e3;
  state.counters["p99_ms"] = at(0.99) * 1e3;
  state.counters["max_ms"] = samples.back() * 1e3;
}

void BM_LocalNotifications(benchmark::State& state) {
  BM_AddToAvailable(state, IAdvertisement::kDNCAdKind, true, 0.0);
}
void BM_MulticastSameHost(benchmark::State& state) {
  BM_AddToAvailable(state, IAdvertisement::kMulticastAdKind, false,
                    IAdvertiser::kDefaultBroadcastInterval);
}

}  // namespace

BENCHMARK(BM_LocalNotifications)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MulticastSameHost)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  int status = 0;
  if (CTestAgents::runIfAsked(argc, argv, status)) return status;
  benchmark::Initialize(&argc, argv);
  if (CTestHosts::unavailableReason().empty()) {
    gHosts = std::make_unique<CTestHosts>(1, CTestHostsOptions{.avahi = false});
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gHosts.reset();
  return 0;
}
