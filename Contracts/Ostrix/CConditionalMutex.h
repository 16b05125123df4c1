// A recursive lock joined to an integer: a thread can wait until the integer has a value and
// then hold the lock. The base of on/off flags and of "ready"/"started" conditions.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Ostrix/CSharedObject.h"
#include "Ostrix/KavraExport.h"

namespace ostrix {

// An integer guarded by a lock. Whoever holds the lock may change the integer as it lets go
// (unlockAndSetValue); a thread waiting for a value (lockWhenValueSet) wakes as soon as the
// lock is free and the integer has that value, and then holds the lock.
//
// Recursive like CMutex, for the same reason: a worker holds a flag's lock for a whole pass and
// calls listeners during it; a listener that switches the same object off (lock, then
// unlockAndSetValue(0)) takes the lock again on the same thread. The nested unlockAndSetValue
// changes the value and gives back one level; waiters see the new value once the outer level is
// released. Waiting for a value while this thread already holds the lock could never end (only
// a holder changes the value), so it is refused with CParamException instead of hanging.
//
// Meets BasicLockable (lock/unlock), so std::lock_guard works. Any thread may call anything.
class KAVRA_EXPORT CConditionalMutex : public CSharedObject {
 public:
  explicit CConditionalMutex(int initialValue = 0) noexcept : _value(initialValue) {}
  CConditionalMutex(const CConditionalMutex&) = delete;
  CConditionalMutex& operator=(const CConditionalMutex&) = delete;

  // Blocks until this thread holds the lock, whatever the value.
  void lock();
  // Gives back one level of the lock, value unchanged. Throws CParamException when this thread
  // does not hold the lock.
  void unlock();

  // Blocks until the value equals `value` and this thread holds the lock. When this thread
  // already holds it: takes one more level if the value matches, else throws CParamException.
  void lockWhenValueSet(int value);
  // The same wait, bounded: returns true holding the lock, or false after `timeoutSeconds`
  // (0 or less: do not wait) without it. Throws CParamException as the unbounded form, and for
  // a time-out that is not a number.
  bool lockWhenValueSet(int value, double timeoutSeconds);

  // Sets the value, gives back one level of the lock and wakes every waiter. Throws
  // CParamException when this thread does not hold the lock (nothing changes then).
  void unlockAndSetValue(int value);

  // The value as last set. Does not wait for the lock, so it never blocks behind a holder; a
  // caller that must see the value after a holder's work takes the lock first.
  int getConditionalValue() const;

  // Whether the calling thread holds the lock.
  bool isLockedByCurrentThread() const;

 private:
  bool acquireWhen(std::unique_lock<std::mutex>& guard, int value, double timeoutSeconds,
                   bool bounded);
  void release(std::unique_lock<std::mutex>& guard, const char* operation);

  mutable std::mutex _state;
  std::condition_variable _changed;
  std::thread::id _owner;
  int _depth = 0;
  int _value;
};

using CConditionalMutexRef = TSharedRef<CConditionalMutex>;

}  // namespace ostrix
