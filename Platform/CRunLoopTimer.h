// A one-shot or repeating timer of a run loop, and the handle that invalidates it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "Ostrix/CSharedObject.h"

namespace kavra {

class CRunLoopTimer;
using CRunLoopTimerRef = ostrix::TSharedRef<CRunLoopTimer>;

// Made by CRunLoop::addTimer. The loop keeps the timer scheduled while it is valid, whether or
// not the caller keeps its handle; dropping the handle does not invalidate it.
class CRunLoopTimer : public ostrix::CSharedObject {
 public:
  using Clock = std::chrono::steady_clock;

  // Stops the timer for good. Any thread, also from inside its own callback. Called on the
  // loop's thread, the callback never runs again once it returns; called from another thread,
  // a call that the loop has just begun may still run to its end.
  void invalidate() noexcept;
  // False once invalidated, or after a one-shot timer has fired. Any thread.
  bool isValid() const noexcept { return _valid.load(std::memory_order_acquire); }
  // Zero for a one-shot timer.
  Clock::duration interval() const noexcept { return _interval; }

 private:
  friend class CRunLoop;
  CRunLoopTimer(std::function<void()> callback, Clock::duration interval)
      : _callback(std::move(callback)), _interval(interval) {}

  std::function<void()> _callback;
  Clock::duration _interval;
  std::atomic<bool> _valid{true};
};

}  // namespace kavra
