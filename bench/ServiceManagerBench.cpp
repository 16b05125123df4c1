// Cost of one service-manager update: 10,000 known services, of which one changed.
//
// Two shapes of update: the receiver hands over the same stored instances except the one that
// arrived (local notifications, DNS-SD), or a fresh instance of every record (multicast, whose
// repeat records are rebuilt on every pass), so that every record is compared field by field.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Advertising/CAdvertisement.h"
#include "Advertising/IAdReceiver.h"
#include "ServiceManager/CServiceManager.h"

using namespace kavra;
using ostrix::CSTR;

namespace {

// A receiver that never reports on its own: the benchmark calls the manager's adUpdate.
class CSilentReceiver final : public IAdReceiver {
 public:
  void setScope(unsigned long) override {}
  unsigned long scope() const override { return 3; }
  void setUpdateFrequency(double) override {}
  double updateFrequency() const override { return 0; }
  void setAgingThreshold(double) override {}
  double agingThreshold() const override { return 0; }
  void tuneInService(const ostrix::CStringRef&) override {}
  void tuneOutService(const ostrix::CStringRef&) override {}
  void startReceiving() override {}
  void stopReceiving(bool) override {}
  bool receiving() const override { return false; }
  void addListener(Listener&, bool) override {}
  void removeListener(Listener&) override {}
  void getAdvertisements(AdvertisementMap&) const override {}
};

// Counts events, as a light listener would.
class CCounter : public IServiceManager::Listener {
 public:
  bool serviceAvailable(const IAdvertisementRef&) override { return ++events, false; }
  void serviceUnavailable(const IAdvertisementRef&) override { ++events; }
  void serviceChanged(const IAdvertisementRef&) override { ++events; }
  long events = 0;
};

CAdvertisementRef makeRecord(int i, unsigned long status) {
  char id[40];
  std::snprintf(id, sizeof id, "%08X-0000-4000-8000-%012d", i, i);
  auto url = "tcp://198.18.0." + std::to_string(1 + i % 250) + ":" + std::to_string(7000 + i);
  return CAdvertisementRef(new CAdvertisement(
      CSTR(id), CSTR("render node " + std::to_string(i)), CSTR("kavra.render"),
      CSTR("renders frames"), nullptr, CSTR("session-1"), status, CURLRef(new CURL(url.c_str())),
      false, -1));
}

void BM_UpdateOneChangedOf(benchmark::State& state, bool freshInstances) {
  const int count = static_cast<int>(state.range(0));
  AdvertisementMap first, second;
  // A receiver keeps its key objects from one update to the next; so do these two sets.
  for (int i = 0; i < count; ++i) {
    auto ad = makeRecord(i, 0);
    const auto key = ad->serviceID();
    first.emplace(key, ad);
    second.emplace(key, freshInstances ? IAdvertisement::New(*ad) : IAdvertisementRef(ad));
  }
  auto changed = makeRecord(count / 2, 4);
  second.find(changed->serviceID())->second = changed;

  CServiceManager manager(IAdReceiverRef(new CSilentReceiver));
  CCounter counter;
  manager.addListener(counter, false);
  manager.adUpdate(first);
  counter.events = 0;
  bool flip = true;
  for (auto _ : state) {
    manager.adUpdate(flip ? second : first);
    flip = !flip;
  }
  if (counter.events != static_cast<long>(state.iterations())) {
    state.SkipWithError("expected exactly one serviceChanged per update");
  }
  state.counters["records"] = count;
  manager.removeListener(counter);
}

void BM_UpdateSharedInstances(benchmark::State& state) { BM_UpdateOneChangedOf(state, false); }
void BM_UpdateFreshInstances(benchmark::State& state) { BM_UpdateOneChangedOf(state, true); }

}  // namespace

BENCHMARK(BM_UpdateSharedInstances)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateFreshInstances)->Arg(10000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
