// A clock for tests: it stands still until the test moves it.
#pragma once

#include <atomic>

#include "Advertising/IClock.h"

namespace kavra::test {

class CManualClock final : public IClock {
 public:
  // Starts at `start` seconds since 1970 (a fixed, recognisable moment by default).
  explicit CManualClock(double start = 1'700'000'000.0) noexcept : _now(start) {}

  double now() const override { return _now.load(); }

  // Moves the clock forward (or, with a negative amount, back) by `seconds`. Any thread.
  void advance(double seconds) noexcept {
    double current = _now.load();
    while (!_now.compare_exchange_weak(current, current + seconds)) {
    }
  }
  // Sets the clock to an absolute time. Any thread.
  void set(double secondsSince1970) noexcept { _now.store(secondsSince1970); }

 private:
  std::atomic<double> _now;
};

}  // namespace kavra::test
