// The worker thread of the advertiser and receiver transports: it waits until its owner's on/off
// flag is 1, does one pass while holding the flag's lock, and sleeps its interval between passes.
#pragma once

#include <atomic>
#include <functional>

#include "KavraSupport/CCondition.h"
#include "Ostrix/CPThread.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

// While the flag is 0 the worker sleeps inside the wait for it, so switching the owner off
// stops the passes and switching it on resumes them. The pass runs with the flag's lock held,
// so that whatever takes that lock (stopping, settings that must not change mid-pass) waits for
// a pass in progress. Every operation may be called from any thread.
class KAVRA_EXPORT CFlagThread : public ostrix::CPThread {
 public:
  // A worker of the owner whose flag is `flag` and whose pass is `pass`. Both belong to the
  // owner, which must end the worker (end) before they go. Not started (CThread::run starts it:
  // its first pass follows at once, unless skipNextPass is asked first).
  CFlagThread(CCondition& flag, std::function<void()> pass);
  // Ends the worker after a pass in progress (see CThread); the owner calls end first.
  ~CFlagThread() override;

  // Whether the worker waits for the flag, so that its next pass follows as soon as the flag is
  // 1 (rather than after the rest of a sleep). Exact while the caller holds the flag's lock.
  bool waitingForFlag() const noexcept { return _waitingForFlag.load(); }
  // Makes the worker skip its next pass: the one that would follow a start at once, when the
  // starting owner has done that work itself or there is nothing to do yet.
  void skipNextPass() noexcept { _skipNextPass.store(true); }

  // Ends the worker at once, never waiting out an interval: asks it to exit, wakes a worker that
  // waits for the flag (by releasing the flag with the value 1) and waits for its end, at most
  // 10 seconds (the destructor waits for the rest). The flag stays 1. Never throws.
  void end() noexcept;

  // The longest interval between two passes: one day.
  static constexpr double kMaxInterval = 86'400.0;
  // Throws CParamException naming `what` and the value unless `seconds` is a number of seconds
  // greater than 0 and at most kMaxInterval: the interval between two passes.
  static void checkInterval(double seconds, const char* what);
  // Throws CParamException naming `what` and the value unless `seconds` is a number from
  // `lowest` to `highest` (NaN and the infinities never are).
  static void checkSeconds(double seconds, const char* what, double lowest, double highest);

 protected:
  void runOnce() override;

 private:
  CCondition& _flag;
  std::function<void()> _pass;
  std::atomic<bool> _waitingForFlag{false};
  std::atomic<bool> _skipNextPass{false};
};

using CFlagThreadRef = ostrix::TSharedRef<CFlagThread>;

}  // namespace kavra
