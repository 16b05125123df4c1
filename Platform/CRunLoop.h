// The run loop of a thread: posted callbacks, timers and file-descriptor sources, served one at
// a time on the thread that runs the loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "Ostrix/CSharedObject.h"
#include "Ostrix/KavraExport.h"
#include "Platform/CRunLoopSource.h"
#include "Platform/CRunLoopTimer.h"

namespace kavra {

class CRunLoop;
using CRunLoopRef = ostrix::TSharedRef<CRunLoop>;

// One loop per thread, made on first use by current() and owned by that thread (others may
// hold handles, to post to it or stop it). Callbacks run on the thread that runs the loop, one
// at a time; an exception escaping a callback is caught and dropped so that the loop goes on.
class KAVRA_EXPORT CRunLoop : public ostrix::CSharedObject {
 public:
  using Clock = std::chrono::steady_clock;
  using Callback = std::function<void()>;

  // The calling thread's loop. Any thread. When the thread ends, so does its loop: callbacks
  // still queued, timers and sources are let go of without running (what they hold is freed
  // then, even while other handles keep the loop), and later posts are dropped at once.
  static CRunLoopRef current();
  // Whether the calling thread is the loop's own thread. Any thread.
  bool isCurrent() const noexcept;

  // Serves callbacks until stop(). Only on the loop's own thread and not from inside one of its
  // callbacks (the loop does not nest): otherwise throws ostrix::CParamException.
  void run();
  // As run(), but returns at `deadline` at the latest. True when stop() ended it, false when
  // the deadline passed. Same thread rules as run().
  bool runUntil(Clock::time_point deadline);
  bool runFor(Clock::duration duration) { return runUntil(Clock::now() + duration); }

  // Makes run()/runUntil() return after the callback in progress. Any thread, also from inside
  // a callback. A stop() while the loop is not running makes the next run return at once.
  void stop() noexcept;
  // Whether run()/runUntil() is in progress. Any thread.
  bool isRunning() const noexcept;

  // Queues `fn` to run on the loop's thread, after the callbacks already queued (FIFO). Any
  // thread, also from inside a callback (the new one runs later, never inside the current one).
  void post(Callback fn);

  // A timer that calls `fn` once after `delay`, or every `interval` when `interval` is not
  // zero (missed firings are skipped, never bunched). Timers with earlier firing times run
  // first; equal times run in the order the timers were added. Any thread, also from inside a
  // callback. The loop keeps the timer until it is invalidated or, one-shot, has fired.
  CRunLoopTimerRef addTimer(Clock::duration delay, Callback fn,
                            Clock::duration interval = Clock::duration::zero());

  // Watches `fd` for the given CRunLoopSource::Event bits; `fn` gets the ready events. Any
  // thread, also from inside a callback. Throws ostrix::CParamException for a negative fd.
  CRunLoopSourceRef addSource(int fd, unsigned events, CRunLoopSource::Callback fn);

  ~CRunLoop() override;

  struct Impl;                    // the asio side; see CRunLoopContext.h (platform layer only)
  Impl& impl() const noexcept { return *_impl; }

 private:
  CRunLoop();
  std::unique_ptr<Impl> _impl;
};

}  // namespace kavra
