// A one-shot or repeating timer of a run loop, and the handle that invalidates it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "Ostrix/CSharedObject.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

struct CRunLoopAnchor;
class CRunLoopTimer;
using CRunLoopTimerRef = ostrix::TSharedRef<CRunLoopTimer>;

// Made by CRunLoop::addTimer. The loop keeps the timer scheduled while it is valid, whether or
// not the caller keeps its handle; dropping the handle does not invalidate it.
class KAVRA_EXPORT CRunLoopTimer : public ostrix::CSharedObject {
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
  friend struct CRunLoopAnchor;
  CRunLoopTimer(std::function<void()> callback, Clock::duration interval,
                std::shared_ptr<CRunLoopAnchor> anchor);
  ~CRunLoopTimer() override;

  std::function<void()> _callback;          // used on the loop's thread only
  const Clock::duration _interval;
  std::atomic<bool> _valid{true};
  const std::shared_ptr<CRunLoopAnchor> _anchor;
  Clock::time_point _fireTime;              // the loop's key for it, on the loop's thread
  std::uint64_t _sequence = 0;
};

}  // namespace kavra
