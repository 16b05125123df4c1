#include "Ostrix/CMutex.h"

#include "Ostrix/CException.h"

namespace ostrix {

void CMutex::lock() {
  _mutex.lock();
  _owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  ++_depth;
}

bool CMutex::tryLock() {
  if (!_mutex.try_lock()) return false;
  _owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  ++_depth;
  return true;
}

void CMutex::unlock() {
  if (!isLockedByCurrentThread())
    throw CParamException("CMutex::unlock: the calling thread does not hold the lock");
  if (--_depth == 0) _owner.store(std::thread::id(), std::memory_order_relaxed);
  _mutex.unlock();
}

bool CMutex::isLockedByCurrentThread() const noexcept {
  // Only the owner ever stores its own id, so a thread sees its own id here exactly when it
  // holds the lock.
  return _owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

}  // namespace ostrix
