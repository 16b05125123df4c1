// A thread that runs a run loop, for the DNS-SD transports: their registrations, browses and
// resolutions live on it, so their replies arrive whatever the callers' threads do.
#pragma once

#include <functional>
#include <mutex>

#include "KavraSupport/CCondition.h"
#include "Ostrix/CPThread.h"
#include "Platform/CRunLoop.h"

namespace kavra {

// Its worker makes the thread's run loop and runs it until end(). Every operation may be called
// from any thread. A subclass whose callbacks use its own members calls end() in its destructor.
class CRunLoopThread : public ostrix::CPThread {
 public:
  CRunLoopThread();
  ~CRunLoopThread() override;

  // Starts the thread and returns once its run loop runs. Throws what CThread::run throws.
  void begin();
  // Stops the run loop after the callback in progress (callbacks still queued never run) and
  // waits for the thread's end. From a callback of the thread itself it only stops the loop.
  // Never throws.
  void end() noexcept;

  // Runs `fn` on the thread, after the callbacks queued before, and waits for it; what it
  // throws is thrown here. Called on the thread itself, runs it at once. Throws
  // CParamException when the thread does not run (not begun, or ended).
  void perform(const std::function<void()>& fn);
  // Queues `fn` to run on the thread; dropped when the thread does not run.
  void post(std::function<void()> fn);

  // 1 while the run loop runs. Wait on it with waitFor(1).
  CCondition& threadReady() noexcept { return _threadReady; }

 protected:
  // The worker's one pass: runs the loop until end(), then lets the thread end.
  void runOnce() override;

 private:
  CRunLoopRef loop() const;

  CCondition _threadReady{0};
  mutable std::mutex _loopMutex;
  CRunLoopRef _loop;  // guarded by _loopMutex; null while the loop does not run
};

}  // namespace kavra
