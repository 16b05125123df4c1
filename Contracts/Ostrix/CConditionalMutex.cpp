/*
 * Implements a recursive lock with a value attached, using one short-held mutex and one condition
 * variable. The mutex guards the owner, depth and value only while they are examined or changed;
 * holding the lock itself means being `_owner` with `_depth` above 0. Both timed and untimed value
 * waits go through acquireWhen, and both ways of unlocking end in release, which wakes the
 * waiters.
 */
#include "Ostrix/CConditionalMutex.h"

#include <chrono>
#include <cmath>
#include <string>

#include "Ostrix/CException.h"

namespace ostrix {
namespace {

// Longest bounded wait we hand to the clock (about 30 years); longer ones wait without limit.
constexpr double kLongestWaitSeconds = 1e9;

}  // namespace

void CConditionalMutex::lock() {
  std::unique_lock guard(_state);
  const auto self = std::this_thread::get_id();
  // With nobody holding the lock `_owner` is the default id, which equals no running thread's id,
  // so a match means this thread already holds it.
  if (_owner == self) {
    ++_depth;
    return;
  }
  _changed.wait(guard, [&] { return _depth == 0; });
  _owner = self;
  _depth = 1;
}

void CConditionalMutex::unlock() {
  std::unique_lock guard(_state);
  release(guard, "unlock");
}

void CConditionalMutex::lockWhenValueSet(int value) {
  std::unique_lock guard(_state);
  acquireWhen(guard, value, 0, false);
}

bool CConditionalMutex::lockWhenValueSet(int value, double timeoutSeconds) {
  std::unique_lock guard(_state);
  return acquireWhen(guard, value, timeoutSeconds, true);
}

void CConditionalMutex::unlockAndSetValue(int value) {
  std::unique_lock guard(_state);
  // Tested before the value is written, so a refused call changes nothing; the test in release
  // would come too late.
  if (_owner != std::this_thread::get_id())
    throw CParamException(
        "CConditionalMutex::unlockAndSetValue: the calling thread does not hold the lock");
  _value = value;
  release(guard, "unlockAndSetValue");
}

int CConditionalMutex::getConditionalValue() const {
  std::lock_guard guard(_state);
  return _value;
}

bool CConditionalMutex::isLockedByCurrentThread() const {
  std::lock_guard guard(_state);
  return _owner == std::this_thread::get_id();
}

bool CConditionalMutex::acquireWhen(std::unique_lock<std::mutex>& guard, int value,
                                    double timeoutSeconds, bool bounded) {
  const auto self = std::this_thread::get_id();
  if (_owner == self) {
    if (_value != value) {
      throw CParamException(
          ("CConditionalMutex::lockWhenValueSet(" + std::to_string(value) +
           "): the calling thread holds the lock and the value is " + std::to_string(_value) +
           ", so the wait could never end")
              .c_str());
    }
    ++_depth;
    return true;
  }
  // NaN would slip past both comparisons below and be converted into a deadline.
  if (bounded && std::isnan(timeoutSeconds))
    throw CParamException("CConditionalMutex::lockWhenValueSet: the time-out is not a number");
  auto ready = [&] { return _depth == 0 && _value == value; };
  if (!bounded || timeoutSeconds > kLongestWaitSeconds) {
    _changed.wait(guard, ready);
  } else if (timeoutSeconds <= 0) {
    // A single try: succeeds only if the lock is free and the value fits right now.
    if (!ready()) return false;
  } else {
    // One fixed deadline, so wake-ups for other values do not extend the wait; the steady clock
    // ignores changes to the system time.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(timeoutSeconds));
    if (!_changed.wait_until(guard, deadline, ready)) return false;
  }
  _owner = self;
  _depth = 1;
  return true;
}

void CConditionalMutex::release(std::unique_lock<std::mutex>& guard, const char* operation) {
  if (_owner != std::this_thread::get_id()) {
    throw CParamException((std::string("CConditionalMutex::") + operation +
                           ": the calling thread does not hold the lock")
                              .c_str());
  }
  // After a nested unlockAndSetValue the depth goes from 2 to 1 and the owner stays, so waiters
  // find the new value but still not depth 0.
  if (--_depth == 0) _owner = std::thread::id();
  // Let go before notifying, so woken threads need not queue for the mutex this thread still
  // holds.
  guard.unlock();
  // Every waiter re-checks: a changed value may suit some even while the lock is still held.
  _changed.notify_all();
}

}  // namespace ostrix
