// Where the benchmarks' client and server threads run, and the per-call latency percentiles
// every round-trip benchmark reports. On a virtual machine a round trip between two vCPUs
// costs several times one on a single vCPU, so unpinned figures flip between the two; each
// placement is measured on its own, with its raw baseline in the same run.
#pragma once

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace kavra::bench {

// "--placement=unpinned" (the default), "one-cpu" (every thread on the server CPU) or
// "two-cpus" (server threads on one CPU, client threads on another); "--cpus=S,C" picks them
// (2,3 by default).
struct Placement {
  std::string name = "unpinned";
  int serverCPU = 2, clientCPU = 3;

  static Placement& current() {
    static Placement placement;
    return placement;
  }
  // Takes the two options out of argv, so that the benchmark library does not see them.
  static void parse(int& argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg.rfind("--placement=", 0) == 0) {
        current().name = arg.substr(12);
      } else if (arg.rfind("--cpus=", 0) == 0) {
        current().serverCPU = std::atoi(arg.c_str() + 7);
        const auto comma = arg.find(',');
        if (comma != std::string::npos) current().clientCPU = std::atoi(arg.c_str() + comma + 1);
      } else {
        argv[kept++] = argv[i];
      }
    }
    argc = kept;
  }
  static void pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
  }
};

// Called first by every thread that serves (the library's server, the raw peers).
inline void pinServerThread() {
  const Placement& p = Placement::current();
  if (p.name != "unpinned") Placement::pin(p.serverCPU);
}
// Called first by every benchmark body (the client threads).
inline void pinClientThread(benchmark::State& state) {
  const Placement& p = Placement::current();
  if (p.name == "one-cpu") Placement::pin(p.serverCPU);
  if (p.name == "two-cpus") Placement::pin(p.clientCPU);
  state.SetLabel(p.name);
}

// Per-call times of one benchmark thread: for (auto _ : state) { Lap lap(latencies); ... }.
// Reports p50, p99 and p99.9 in microseconds (with several threads, the mean of theirs).
class Latencies {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Latencies(benchmark::State& state) : _state(state) { _samples.reserve(1 << 16); }
  ~Latencies() {
    if (_samples.empty()) return;
    std::sort(_samples.begin(), _samples.end());
    const auto at = [this](double q) {
      return _samples[std::min(_samples.size() - 1, std::size_t(q * double(_samples.size())))];
    };
    const auto flags = benchmark::Counter::kAvgThreads;
    _state.counters["p50_us"] = benchmark::Counter(at(0.5), flags);
    _state.counters["p99_us"] = benchmark::Counter(at(0.99), flags);
    _state.counters["p999_us"] = benchmark::Counter(at(0.999), flags);
  }
  void add(Clock::duration d) {
    _samples.push_back(std::chrono::duration<double, std::micro>(d).count());
  }

 private:
  benchmark::State& _state;
  std::vector<double> _samples;
};

class Lap {
 public:
  explicit Lap(Latencies& l) : _latencies(l), _start(Latencies::Clock::now()) {}
  ~Lap() { _latencies.add(Latencies::Clock::now() - _start); }

 private:
  Latencies& _latencies;
  Latencies::Clock::time_point _start;
};

}  // namespace kavra::bench
