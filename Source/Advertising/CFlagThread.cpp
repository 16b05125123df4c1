// The transports' worker thread: passes under the owner's flag, and ending without a wait.
#include "Advertising/CFlagThread.h"

#include <cmath>
#include <mutex>
#include <utility>

#include "Ostrix/CException.h"

namespace kavra {

CFlagThread::CFlagThread(CCondition& flag, std::function<void()> pass)
    : _flag(flag), _pass(std::move(pass)) {}

CFlagThread::~CFlagThread() {
  try {
    exit();
    sleepUntilThreadExits(true, 10);
  } catch (...) {
  }
}

void CFlagThread::runOnce() {
  // Set before the lock is asked for and cleared only once it is held, so a caller holding the
  // flag's lock never sees false while the worker is still waiting here.
  _waitingForFlag = true;
  _flag.lockWhenValueSet(1);
  _waitingForFlag = false;
  // Takes over the lock that lockWhenValueSet leaves held, so both the early return and a throwing
  // pass release it.
  std::lock_guard guard(_flag, std::adopt_lock);
  // The exit test comes first: end() sets the flag to 1 merely to wake the worker, and no pass may
  // follow that.
  if (isThreadExiting() || _skipNextPass.exchange(false)) return;
  try {
    _pass();
  } catch (...) {
    // A failed pass ends here; the next one starts afresh.
  }
}

void CFlagThread::end() noexcept {
  try {
    exit();
    // Must follow exit(), or the woken worker could start another pass.
    _flag.set(1);
    sleepUntilThreadExits(true, 10);
  } catch (...) {
  }
}

void CFlagThread::checkInterval(double seconds, const char* what) {
  // NaN fails the first comparison and infinity the second; 86400 itself passes.
  if (seconds > 0 && seconds <= kMaxInterval) return;
  ostrix::CParamException error(what);
  error.concatMessage(" must be a number of seconds greater than 0 and at most %g, not %g",
                      kMaxInterval, seconds);
  throw error;
}

void CFlagThread::checkSeconds(double seconds, const char* what, double lowest,
                               double highest) {
  if (seconds >= lowest && seconds <= highest) return;  // false for NaN
  ostrix::CParamException error(what);
  error.concatMessage(" must be a number of seconds from %g to %g, not %g", lowest, highest,
                      seconds);
  throw error;
}

}  // namespace kavra
