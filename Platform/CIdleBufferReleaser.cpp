#include "Platform/CIdleBufferReleaser.h"

#include <thread>
#include <utility>

namespace kavra {

CIdleBufferReleaser& CIdleBufferReleaser::shared() {
  static CIdleBufferReleaser* const releaser = new CIdleBufferReleaser;
  return *releaser;
}

void CIdleBufferReleaser::watch(std::weak_ptr<void> owner, Check check, Clock::time_point due) {
  std::lock_guard lock(_mutex);
  const bool earliest = _due.empty() || due < _due.begin()->first;
  _due.emplace(due, Watched{std::move(owner), std::move(check)});
  if (!_started) {
    std::thread([this] { run(); }).detach();
    _started = true;
  }
  if (earliest) _wake.notify_all();
}

void CIdleBufferReleaser::run() {
  std::unique_lock lock(_mutex);
  for (;;) {
    if (_due.empty()) {
      _wake.wait(lock);
      continue;
    }
    const Clock::time_point next = _due.begin()->first;
    if (Clock::now() < next) {
      _wake.wait_until(lock, next);
      continue;
    }
    Watched watched = std::move(_due.begin()->second);
    _due.erase(_due.begin());
    // The owner is kept alive while its check runs, without the releaser's lock.
    std::shared_ptr<void> owner = watched.owner.lock();
    if (!owner) continue;
    lock.unlock();
    std::optional<Clock::time_point> again;
    try {
      again = watched.check(Clock::now());
    } catch (...) {
      // Out of memory while releasing: this owner's buffers stay until it is watched anew.
    }
    owner.reset();
    lock.lock();
    if (again) _due.emplace(*again, std::move(watched));
  }
}

}  // namespace kavra
