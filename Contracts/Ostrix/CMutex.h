// A recursive lock that can be shared through CMutexRef handles.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "Ostrix/CSharedObject.h"
#include "Ostrix/KavraExport.h"

namespace ostrix {

// A lock that the thread holding it may take again; each lock() needs its own unlock().
//
// Recursive on purpose: the system calls listeners with locks held (a receiver's listener lock
// during adUpdate, a manager's update lock during replay), and a listener that calls back into
// the object that called it (registering another listener, stopping the receiver) takes the same
// lock again on the same thread. A plain lock would hang that thread forever; a recursive one
// lets the call go through. The price: a lock held by a caller does not keep that caller's own
// callbacks out, so code must not rely on that.
//
// Meets the standard BasicLockable requirements, so std::lock_guard<CMutex> and std::scoped_lock
// work. All operations may be called from any thread.
class KAVRA_EXPORT CMutex : public CSharedObject {
 public:
  CMutex() = default;
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  // Blocks until this thread holds the lock (at once when it already does).
  void lock();
  // Takes the lock if that needs no wait; returns whether this thread now holds it.
  bool tryLock();
  bool try_lock() { return tryLock(); }
  // Gives back one level of the lock. Throws CParamException when this thread does not hold it.
  void unlock();

  // Whether the calling thread holds the lock (for checks in callers' own assertions).
  bool isLockedByCurrentThread() const noexcept;

 private:
  std::recursive_mutex _mutex;
  std::atomic<std::thread::id> _owner{};
  int _depth = 0;  // touched only by the owner
};

using CMutexRef = TSharedRef<CMutex>;

}  // namespace ostrix
