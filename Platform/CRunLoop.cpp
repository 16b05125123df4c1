#include "Platform/CRunLoop.h"

#include <poll.h>

#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Ostrix/CException.h"
#include "Platform/CRunLoopContext.h"

namespace kavra {

// What timers and sources keep of their loop: the loop may end before their handles do.
struct CRunLoopAnchor {
  std::recursive_mutex mutex;  // recursive: what a loop operation frees may use the loop
  CRunLoop::Impl* impl = nullptr;  // null once the loop is gone

  // Runs `fn` with the loop's Impl, at once on the loop's thread, else posted to it.
  template <class F>
  void onLoop(F fn);

  static void removeTimer(CRunLoopTimer& timer);
  static void updateSource(CRunLoopSource& source);
};

namespace {

using Clock = CRunLoop::Clock;

// One watched descriptor: every source on it shares one asio registration, because the
// system takes a descriptor only once per poller and several parties may watch one fd.
struct FdEntry {
  FdEntry(asio::io_context& io, int fd) : descriptor(io, fd) {}
  asio::posix::stream_descriptor descriptor;
  std::vector<CRunLoopSourceRef> sources;
  bool waiting[2] = {false, false};  // read, write
};

unsigned pollReadiness(int fd) {
  pollfd p{fd, POLLIN | POLLOUT, 0};
  if (::poll(&p, 1, 0) <= 0) return 0;
  unsigned ready = 0;
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) ready |= CRunLoopSource::kReadable;
  if (p.revents & (POLLOUT | POLLHUP | POLLERR)) ready |= CRunLoopSource::kWritable;
  return ready;
}

// An io_context that can let go of its handlers before it is destroyed (the loop does at the end
// of its thread); asio keeps that step for the destructor otherwise.
struct LoopIOContext : asio::io_context {
  using asio::io_context::io_context;
  using asio::execution_context::shutdown;
};

template <class F>
void callGuarded(F&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    // A failing callback must not stop the loop or the callbacks after it.
  }
}

}  // namespace

struct CRunLoop::Impl {
  explicit Impl(CRunLoop& loop) : owner(loop) {}
  ~Impl() {
    {
      std::lock_guard lock(anchor->mutex);
      anchor->impl = nullptr;
    }
    dropWatches();
  }

  // The loop's thread has ended: nothing will ever run what is queued, due or watched, so all
  // of it goes now without running, and with it what it holds. Connections and listeners hold
  // the loop, and their handlers hold them: kept, they would keep the loop, and themselves,
  // alive for good. Posts that come later are dropped at once (see post()).
  void end() noexcept {
    {
      std::lock_guard lock(anchor->mutex);
      anchor->impl = nullptr;  // timers and sources no longer reach the loop
    }
    {
      std::lock_guard lock(postMutex);
      ended = true;
    }
    // Destroys every queued handler and pending wait without calling it. What their captures
    // free may close sockets of this loop, which asio allows between shutdown and destruction.
    io.shutdown();
    dropWatches();
  }

  // Timers and sources go, with their callbacks also when a caller still holds their handle.
  // Moved out first: what a callback frees may come back to the loop.
  void dropWatches() noexcept {
    auto dropped = std::move(timers);
    timers.clear();
    for (auto& [key, timer] : dropped) timer->_callback = nullptr;
    auto watched = std::move(fds);
    fds.clear();
    for (auto& [fd, entry] : watched) {
      entry->descriptor.release();
      for (const auto& source : entry->sources) source->_callback = nullptr;
    }
  }

  CRunLoop& owner;
  std::thread::id thread = std::this_thread::get_id();
  LoopIOContext io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::atomic<bool> running{false};
  std::atomic<bool> stopRequested{false};
  int depth = 0;
  std::mutex postMutex;  // orders posts against the end of the loop's thread
  bool ended = false;    // guarded by postMutex
  const std::shared_ptr<CRunLoopAnchor> anchor = std::make_shared<CRunLoopAnchor>();

  // Timers by (firing time, sequence), so equal times fire in the order they were added.
  std::map<std::pair<Clock::time_point, std::uint64_t>, CRunLoopTimerRef> timers;
  std::uint64_t nextSequence = 1;
  asio::steady_timer wake{io};
  Clock::time_point wakeAt = Clock::time_point::max();

  std::unordered_map<int, std::shared_ptr<FdEntry>> fds;

  bool onThread() const noexcept { return std::this_thread::get_id() == thread; }

  void schedule(const CRunLoopTimerRef& timer, Clock::time_point when) {
    timer->_fireTime = when;
    timer->_sequence = nextSequence++;
    timers.emplace(std::make_pair(when, timer->_sequence), timer);
    armWake();
  }

  void unschedule(CRunLoopTimer& timer) {
    timers.erase(std::make_pair(timer._fireTime, timer._sequence));
    if (&timer != firing) timer._callback = nullptr;  // never destroy a running callback
  }
  CRunLoopTimer* firing = nullptr;

  void armWake() {
    if (timers.empty()) return;
    Clock::time_point first = timers.begin()->first.first;
    if (first >= wakeAt) return;
    wakeAt = first;
    wake.expires_at(first);
    wake.async_wait([this](const asio::error_code& ec) {
      if (ec) return;  // re-armed earlier, or the loop is going away
      wakeAt = Clock::time_point::max();
      fireDueTimers();
      armWake();
    });
  }

  void fireDueTimers() {
    const Clock::time_point now = Clock::now();
    while (!timers.empty() && timers.begin()->first.first <= now) {
      CRunLoopTimerRef timer = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      if (!timer->isValid()) continue;
      const Clock::duration interval = timer->_interval;
      if (interval == Clock::duration::zero()) timer->_valid.store(false, std::memory_order_release);
      firing = timer.get();
      callGuarded([&] { timer->_callback(); });
      firing = nullptr;
      if (interval == Clock::duration::zero() || !timer->isValid()) {
        timer->_callback = nullptr;
        continue;
      }
      Clock::time_point next = timer->_fireTime + interval;
      if (next <= now) next += interval * ((now - next) / interval + 1);
      schedule(timer, next);
    }
  }

  void updateFd(int fd) {
    auto it = fds.find(fd);
    if (it == fds.end()) return;
    std::shared_ptr<FdEntry> entry = it->second;
    std::erase_if(entry->sources, [](const CRunLoopSourceRef& s) { return !s->isValid(); });
    if (entry->sources.empty()) {
      entry->descriptor.release();  // aborts the waits; the descriptor stays the caller's
      fds.erase(it);
      return;
    }
    unsigned wanted = 0;
    for (const auto& s : entry->sources) wanted |= s->events();
    arm(entry, 0, wanted & CRunLoopSource::kReadable);
    arm(entry, 1, wanted & CRunLoopSource::kWritable);
  }

  void arm(const std::shared_ptr<FdEntry>& entry, int which, bool wanted) {
    if (!wanted) {
      if (entry->waiting[which]) {
        // asio cannot cancel one direction alone; a stray completion is filtered by interest.
      }
      return;
    }
    if (entry->waiting[which]) return;
    entry->waiting[which] = true;
    auto type = which == 0 ? asio::posix::descriptor_base::wait_read
                           : asio::posix::descriptor_base::wait_write;
    entry->descriptor.async_wait(type, [this, entry, which](const asio::error_code& ec) {
      entry->waiting[which] = false;
      if (ec == asio::error::operation_aborted) return;
      dispatch(entry, which == 0 ? CRunLoopSource::kReadable : CRunLoopSource::kWritable);
    });
  }

  // Calls the sources interested in `ready`, then waits again, or, since readiness is
  // level-triggered for callers but the poller reports edges, calls them again on the next
  // pass while the descriptor is still ready.
  void dispatch(const std::shared_ptr<FdEntry>& entry, unsigned ready) {
    const int fd = entry->descriptor.native_handle();
    std::vector<CRunLoopSourceRef> sources = entry->sources;
    for (const auto& s : sources) {
      if (!s->isValid() || !(s->events() & ready)) continue;
      callGuarded([&] { s->_callback(ready); });
    }
    if (!isCurrentEntry(fd, entry)) return;  // removed meanwhile
    unsigned still = pollReadiness(fd) & ready;
    bool interested = false;
    for (const auto& s : entry->sources) interested |= s->isValid() && (s->events() & ready);
    if (still && interested) {
      entry->waiting[ready == CRunLoopSource::kReadable ? 0 : 1] = true;
      asio::post(io, [this, entry, ready, fd] {
        entry->waiting[ready == CRunLoopSource::kReadable ? 0 : 1] = false;
        if (isCurrentEntry(fd, entry)) dispatch(entry, ready);
      });
      return;
    }
    updateFd(fd);
  }

  bool isCurrentEntry(int fd, const std::shared_ptr<FdEntry>& entry) const {
    auto it = fds.find(fd);
    return it != fds.end() && it->second == entry;
  }

  void addSource(const CRunLoopSourceRef& source) {
    const int fd = source->fileDescriptor();
    auto& entry = fds[fd];
    if (!entry) entry = std::make_shared<FdEntry>(io, fd);
    entry->sources.push_back(source);
    updateFd(fd);
  }
};

template <class F>
void CRunLoopAnchor::onLoop(F fn) {
  std::lock_guard lock(mutex);
  if (!impl) return;
  if (impl->onThread()) {
    fn(*impl);
    return;
  }
  CRunLoop::Impl* target = impl;
  asio::post(impl->io, [target, fn = std::move(fn)]() mutable { fn(*target); });
}

void CRunLoopAnchor::removeTimer(CRunLoopTimer& timer) {
  CRunLoopTimerRef keep(&timer);
  timer._anchor->onLoop([keep](CRunLoop::Impl& loop) { loop.unschedule(*keep); });
}

void CRunLoopAnchor::updateSource(CRunLoopSource& source) {
  const int fd = source._fd;
  source._anchor->onLoop([fd](CRunLoop::Impl& loop) { loop.updateFd(fd); });
}

// --- CRunLoopTimer, CRunLoopSource ------------------------------------------------------

CRunLoopTimer::CRunLoopTimer(std::function<void()> callback, Clock::duration interval,
                             std::shared_ptr<CRunLoopAnchor> anchor)
    : _callback(std::move(callback)), _interval(interval), _anchor(std::move(anchor)) {}

CRunLoopTimer::~CRunLoopTimer() = default;

void CRunLoopTimer::invalidate() noexcept {
  if (!_valid.exchange(false, std::memory_order_acq_rel)) return;
  try {
    CRunLoopAnchor::removeTimer(*this);
  } catch (...) {
    // Out of memory while posting: the loop drops the invalid timer when it comes due.
  }
}

CRunLoopSource::CRunLoopSource(int fd, unsigned events, Callback callback,
                               std::shared_ptr<CRunLoopAnchor> anchor)
    : _fd(fd), _events(events), _callback(std::move(callback)), _anchor(std::move(anchor)) {}

CRunLoopSource::~CRunLoopSource() = default;

void CRunLoopSource::setEvents(unsigned events) {
  _events.store(events & (kReadable | kWritable), std::memory_order_release);
  if (isValid()) CRunLoopAnchor::updateSource(*this);
}

void CRunLoopSource::remove() noexcept {
  if (!_valid.exchange(false, std::memory_order_acq_rel)) return;
  try {
    CRunLoopAnchor::updateSource(*this);
  } catch (...) {
    // Out of memory while posting: the entry goes at the descriptor's next readiness.
  }
}

// --- CRunLoop ---------------------------------------------------------------------------

namespace {

// Trivially destructible, so that it can be read until the thread's very end.
thread_local bool tThreadEnded = false;

// The thread's own handle on its loop; its destruction, when the thread ends, ends the loop.
struct ThreadLoop {
  CRunLoopRef loop;
  ~ThreadLoop() {
    if (loop) loop->impl().end();
    tThreadEnded = true;
  }
};
thread_local ThreadLoop tCurrentLoop;

}  // namespace

CRunLoop::CRunLoop() : _impl(std::make_unique<Impl>(*this)) {
  _impl->anchor->impl = _impl.get();
}

CRunLoop::~CRunLoop() = default;

CRunLoopRef CRunLoop::current() {
  if (tThreadEnded) {
    // Asked by what the thread's last destructors free: a loop that has ended already.
    CRunLoopRef ended(new CRunLoop());
    ended->_impl->end();
    return ended;
  }
  if (!tCurrentLoop.loop) tCurrentLoop.loop = new CRunLoop();
  return tCurrentLoop.loop;
}

bool CRunLoop::isCurrent() const noexcept { return _impl->onThread(); }

namespace {
struct RunScope {
  explicit RunScope(CRunLoop::Impl& i, const char* what) : impl(i) {
    if (!impl.onThread())
      throw ostrix::CParamException(
          (std::string(what) + ": a run loop runs only on its own thread").c_str());
    if (impl.depth > 0)
      throw ostrix::CParamException(
          (std::string(what) + ": the run loop is already running on this thread").c_str());
    ++impl.depth;
    impl.running.store(true, std::memory_order_release);
  }
  ~RunScope() {
    impl.running.store(false, std::memory_order_release);
    --impl.depth;
  }
  CRunLoop::Impl& impl;
};
}  // namespace

// A stop is remembered in stopRequested as well as in the io_context, so that one that comes
// while the loop is between two runs is not lost to the io_context's restart().
void CRunLoop::run() {
  RunScope scope(*_impl, "CRunLoop::run");
  for (;;) {
    if (_impl->stopRequested.exchange(false)) break;
    _impl->io.run();
    _impl->io.restart();
  }
  _impl->io.restart();
}

bool CRunLoop::runUntil(Clock::time_point deadline) {
  RunScope scope(*_impl, "CRunLoop::runUntil");
  for (;;) {
    if (_impl->stopRequested.exchange(false)) {
      _impl->io.restart();
      return true;
    }
    if (Clock::now() >= deadline) return false;
    _impl->io.run_until(deadline);
    _impl->io.restart();
  }
}

void CRunLoop::stop() noexcept {
  _impl->stopRequested.store(true);
  _impl->io.stop();
}

bool CRunLoop::isRunning() const noexcept {
  return _impl->running.load(std::memory_order_acquire);
}

void CRunLoop::post(Callback fn) {
  {
    std::lock_guard lock(_impl->postMutex);
    if (!_impl->ended) {
      asio::post(_impl->io, [fn = std::move(fn)] { callGuarded(fn); });
      return;
    }
  }
  fn = nullptr;  // never to run: what it holds goes now, outside the lock
}

CRunLoopTimerRef CRunLoop::addTimer(Clock::duration delay, Callback fn, Clock::duration interval) {
  if (interval < Clock::duration::zero())
    throw ostrix::CParamException("CRunLoop::addTimer: negative interval");
  CRunLoopTimerRef timer(new CRunLoopTimer(std::move(fn), interval, _impl->anchor));
  const Clock::time_point when = Clock::now() + std::max(delay, Clock::duration::zero());
  _impl->anchor->onLoop([timer, when](Impl& impl) {
    if (timer->isValid()) impl.schedule(timer, when);
  });
  return timer;
}

CRunLoopSourceRef CRunLoop::addSource(int fd, unsigned events, CRunLoopSource::Callback fn) {
  if (fd < 0) throw ostrix::CParamException("CRunLoop::addSource: negative file descriptor");
  CRunLoopSourceRef source(new CRunLoopSource(
      fd, events & (CRunLoopSource::kReadable | CRunLoopSource::kWritable), std::move(fn),
      _impl->anchor));
  _impl->anchor->onLoop([source](Impl& impl) {
    if (source->isValid()) impl.addSource(source);
  });
  return source;
}

asio::io_context& RunLoopIOContext(const CRunLoop& loop) noexcept { return loop.impl().io; }

}  // namespace kavra
