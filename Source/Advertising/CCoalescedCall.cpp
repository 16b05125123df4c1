// Coalesced calls and the one thread that runs the delayed ones.
#include "Advertising/CCoalescedCall.h"

#include <condition_variable>
#include <map>
#include <thread>
#include <utility>

namespace kavra {

namespace {

// The delayed runs of every coalesced call: one thread, made on first use and kept for the
// life of the process (never destroyed, so that no exit order can pull it away from a call).
class CDelayedRuns {
 public:
  static CDelayedRuns& shared() {
    static CDelayedRuns* instance = new CDelayedRuns;
    return *instance;
  }

  void add(const void* owner, CCoalescedCall::Clock::time_point when, std::function<void()> run) {
    std::lock_guard guard(_mutex);
    _due[owner] = Entry{when, std::move(run)};
    if (!_thread.joinable()) _thread = std::thread([this] { loop(); });
    _changed.notify_all();
  }
  // Forgets `owner`'s run and waits for it when it is running on another thread.
  void remove(const void* owner) {
    std::unique_lock guard(_mutex);
    _due.erase(owner);
    if (std::this_thread::get_id() == _thread.get_id()) return;
    _changed.wait(guard, [&] { return _runningOwner != owner; });
  }

 private:
  struct Entry {
    CCoalescedCall::Clock::time_point when;
    std::function<void()> run;
  };

  void loop() {
    std::unique_lock guard(_mutex);
    for (;;) {
      if (_due.empty()) {
        _changed.wait(guard);
        continue;
      }
      auto next = _due.begin();
      for (auto it = _due.begin(); it != _due.end(); ++it)
        if (it->second.when < next->second.when) next = it;
      if (CCoalescedCall::Clock::now() < next->second.when) {
        _changed.wait_until(guard, next->second.when);
        continue;
      }
      const void* owner = next->first;
      std::function<void()> run = std::move(next->second.run);
      _due.erase(next);
      _runningOwner = owner;
      guard.unlock();
      run();
      guard.lock();
      _runningOwner = nullptr;
      _changed.notify_all();
    }
  }

  std::mutex _mutex;
  std::condition_variable _changed;
  std::map<const void*, Entry> _due;
  const void* _runningOwner = nullptr;
  std::thread _thread;
};

CCoalescedCall::Clock::duration toDuration(double seconds) {
  return std::chrono::duration_cast<CCoalescedCall::Clock::duration>(
      std::chrono::duration<double>(seconds > 0 ? seconds : 0));
}

}  // namespace

CCoalescedCall::CCoalescedCall(std::function<void()> call)
    : _call(std::move(call)), _window(toDuration(kDefaultWindow)) {}

CCoalescedCall::~CCoalescedCall() { end(); }

void CCoalescedCall::setWindow(double seconds) {
  std::lock_guard guard(_mutex);
  _window = toDuration(seconds);
}

void CCoalescedCall::request() {
  Clock::time_point due;
  {
    std::lock_guard guard(_mutex);
    if (_due) return;  // a run is on its way and will see this request's state
    const Clock::time_point now = Clock::now();
    if (!_ran || now - _lastRun >= _window) {
      _ran = true;
      _lastRun = now;
    } else {
      _due = true;
      due = _lastRun + _window;
    }
  }
  if (due == Clock::time_point{}) {
    run();
    return;
  }
  CDelayedRuns::shared().add(this, due, [this] {
    {
      std::lock_guard guard(_mutex);
      _due = false;
      _lastRun = Clock::now();
    }
    run();
  });
}

void CCoalescedCall::run() noexcept {
  std::lock_guard running(_running);
  try {
    _call();
  } catch (...) {
  }
}

void CCoalescedCall::end() noexcept {
  CDelayedRuns::shared().remove(this);
  std::lock_guard guard(_mutex);
  _due = false;
}

}  // namespace kavra
