// An integer condition of the system: on/off flags of advertisers and receivers, "ready" and
// "started" conditions of worker threads.
#pragma once

#include "Ostrix/CConditionalMutex.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

// An integer (a flag) under a conditional mutex. Waiting for a value is lockWhenValueSet then
// unlock; setting one is lock then unlockAndSetValue, which wakes every waiter. Workers that do
// a pass "holding the flag's lock" use lockWhenValueSet/unlock directly, and other operations
// that must not fall inside a pass take lock/unlock. The lock is recursive (see
// CConditionalMutex). Every operation may be called from any thread.
class KAVRA_EXPORT CCondition {
 public:
  explicit CCondition(int initialFlag = 0) noexcept : _mutex(initialFlag) {}
  CCondition(const CCondition&) = delete;
  CCondition& operator=(const CCondition&) = delete;

  // Blocks until the flag equals `value` (and no one holds the lock), then returns without it.
  void waitFor(int value) {
    _mutex.lockWhenValueSet(value);
    _mutex.unlock();
  }
  // The same, at most `timeoutSeconds`; returns whether the value was seen.
  bool waitFor(int value, double timeoutSeconds) {
    if (!_mutex.lockWhenValueSet(value, timeoutSeconds)) return false;
    _mutex.unlock();
    return true;
  }
  // Sets the flag once the lock is free (after a pass in progress) and wakes every waiter.
  void set(int value) {
    _mutex.lock();
    _mutex.unlockAndSetValue(value);
  }
  // The flag read under its lock, so after any pass in progress has ended.
  int get() {
    _mutex.lock();
    int value = _mutex.getConditionalValue();
    _mutex.unlock();
    return value;
  }

  // The flag's lock itself, for workers and for settings that must not change mid-pass. These
  // throw CParamException as CConditionalMutex describes.
  void lock() { _mutex.lock(); }
  void unlock() { _mutex.unlock(); }
  void lockWhenValueSet(int value) { _mutex.lockWhenValueSet(value); }
  bool lockWhenValueSet(int value, double timeoutSeconds) {
    return _mutex.lockWhenValueSet(value, timeoutSeconds);
  }
  void unlockAndSetValue(int value) { _mutex.unlockAndSetValue(value); }
  // The flag without waiting for the lock.
  int getConditionalValue() const { return _mutex.getConditionalValue(); }
  ostrix::CConditionalMutex& conditionalMutex() noexcept { return _mutex; }

 private:
  ostrix::CConditionalMutex _mutex;
};

}  // namespace kavra
