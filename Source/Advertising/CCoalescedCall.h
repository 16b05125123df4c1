// A call that many requests share: at most one run per window, the first request of a quiet
// spell at once and the others of the window together once it has passed. Advertisers answer
// force requests this way and receivers their force reads, so that a flood of requests costs a
// handful of runs.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "Ostrix/KavraExport.h"

namespace kavra {

// Any thread. The call runs on the requesting thread (at once) or on one thread of the process
// shared by every coalesced call (later); never two runs of one object at once.
class KAVRA_EXPORT CCoalescedCall {
 public:
  using Clock = std::chrono::steady_clock;
  // The window unless set otherwise: half a second.
  static constexpr double kDefaultWindow = 0.5;

  explicit CCoalescedCall(std::function<void()> call);
  // end().
  ~CCoalescedCall();
  CCoalescedCall(const CCoalescedCall&) = delete;
  CCoalescedCall& operator=(const CCoalescedCall&) = delete;

  // Runs the call now when it has not run for a window (and none is waiting), otherwise makes
  // one run due when the window since the last run ends (nothing more when one is due already).
  // Exceptions of the call are dropped.
  void request();
  // Seconds between two runs; 0 runs every request at once (tests).
  void setWindow(double seconds);
  // Forgets a waiting run and waits for one in progress on another thread; after it returns no
  // run starts (until the next request). Never throws.
  void end() noexcept;

 private:
  void run() noexcept;

  const std::function<void()> _call;
  std::mutex _mutex;
  Clock::duration _window;
  Clock::time_point _lastRun{};
  bool _due = false;
  bool _ran = false;
  std::recursive_mutex _running;  // held for a run, so that end() can wait for it
};

}  // namespace kavra
