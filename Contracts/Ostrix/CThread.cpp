/*
 * Calls runOnce again and again on a worker thread, sleeping between passes, until asked to exit.
 * Object and worker share a State whose mutex guards its fields and whose one condition variable
 * carries both the request to exit and the news that the worker has ended. run sets `running`
 * before it creates the thread, and workerLoop clears it on the way out; the destructor and
 * sleepUntilThreadExits wait for that. An ended thread can be run again.
 */
#include "Ostrix/CThread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "Ostrix/CException.h"

namespace ostrix {
namespace {

// Sleeps and waits longer than this (about 30 years) wait without a deadline.
constexpr double kLongestWaitSeconds = 1e9;
// How long the destructor waits for a pass in progress before saying so on the console.
constexpr double kDestructorWaitSeconds = 10.0;

// Callers keep `seconds` within kLongestWaitSeconds: 1e9 s is 1e18 ns, which fits a 64-bit
// nanosecond count, whereas 1e10 s would overflow it.
std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

void checkInterval(const char* operation, double seconds) {
  // NaN needs its own test because NaN < 0 is false. Infinity passes and later means a sleep
  // without a deadline.
  if (std::isnan(seconds) || seconds < 0) {
    throw CParamException(
        (std::string("CThread::") + operation + ": the interval must be a number of seconds >= 0")
            .c_str());
  }
}

}  // namespace

// What the worker and the object share. The worker holds its own share, so the object may go
// while the worker finishes.
struct CThread::State {
  std::mutex mutex;
  std::condition_variable changed;  // exit asked, worker ended
  bool running = false;
  bool exiting = false;
  bool reportedException = false;
  double interval = 0;
  int priority = kDefaultPriority;
  bool priorityRequested = false;
  pid_t tid = 0;  // the worker's system id while it runs
};

CThread::CThread() : _state(std::make_shared<State>()) {}

CThread::~CThread() {
  std::unique_lock guard(_state->mutex);
  if (!_state->running) return;
  _state->exiting = true;
  _state->changed.notify_all();
  if (_state->tid == gettid()) return;  // destroyed inside its own pass: the worker ends after it
  auto ended = [this] { return !_state->running; };
  if (!_state->changed.wait_until(guard, deadlineAfter(kDestructorWaitSeconds), ended)) {
    std::fprintf(stderr,
                 "*** CThread: the worker has not ended %.0f s after being asked to exit; "
                 "waiting for its pass to end\n",
                 kDestructorWaitSeconds);
    _state->changed.wait(guard, ended);
  }
}

void CThread::run(double interval) {
  checkInterval("run", interval);
  {
    std::lock_guard guard(_state->mutex);
    if (_state->running) throw CParamException("CThread::run: the thread is already running");
    _state->running = true;
    _state->exiting = false;
    _state->interval = interval;
  }
  try {
    createThread();
  } catch (...) {
    // Takes back the mark set above; otherwise a failed start would make later runs throw and the
    // destructor wait for a worker that never began.
    std::lock_guard guard(_state->mutex);
    _state->running = false;
    _state->changed.notify_all();
    throw;
  }
}

void CThread::exit() noexcept {
  std::lock_guard guard(_state->mutex);
  _state->exiting = true;
  // notify_all, because the sleeping worker and threads waiting for its end share this condition
  // variable, and waking just one could miss the worker.
  _state->changed.notify_all();
}

// Wakes nobody: a sleep in progress keeps its old deadline, and the new interval counts from the
// next one.
void CThread::setSleepInterval(double seconds) {
  checkInterval("setSleepInterval", seconds);
  std::lock_guard guard(_state->mutex);
  _state->interval = seconds;
}

double CThread::getSleepInterval() const {
  std::lock_guard guard(_state->mutex);
  return _state->interval;
}

bool CThread::isThreadExiting() const {
  std::lock_guard guard(_state->mutex);
  return _state->exiting;
}

bool CThread::isThreadRunning() const {
  std::lock_guard guard(_state->mutex);
  return _state->running;
}

bool CThread::isCurrentThread() const {
  std::lock_guard guard(_state->mutex);
  return _state->running && _state->tid == gettid();
}

bool CThread::sleepUntilThreadExits(bool withTimeout, double timeoutSeconds) {
  if (withTimeout && std::isnan(timeoutSeconds))
    throw CParamException("CThread::sleepUntilThreadExits: the time-out is not a number");
  std::unique_lock guard(_state->mutex);
  if (!_state->running) return true;
  // The worker cannot wait for its own end, so it gets false at once, even without a time-out.
  if (_state->tid == gettid()) return false;
  auto ended = [this] { return !_state->running; };
  if (!withTimeout || timeoutSeconds > kLongestWaitSeconds) {
    _state->changed.wait(guard, ended);
    return true;
  }
  if (timeoutSeconds <= 0) return false;
  return _state->changed.wait_until(guard, deadlineAfter(timeoutSeconds), ended);
}

int CThread::getPriority() const {
  std::lock_guard guard(_state->mutex);
  if (_state->running && _state->tid != 0) {
    // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failure from a
    // result.
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(_state->tid));
    if (errno == 0) return nice;
  }
  return _state->priority;
}

bool CThread::setPriority(int priority) {
  if (priority < kHighestPriority || priority > kLowestPriority) {
    throw CParamException(("CThread::setPriority: " + std::to_string(priority) +
                           " is outside the nice values -20 to 19")
                              .c_str());
  }
  std::lock_guard guard(_state->mutex);
  _state->priority = priority;
  _state->priorityRequested = true;
  // Without a live worker the value is just stored, and workerLoop applies it at the next start.
  // The test for 0 matters: setpriority would take that id as the calling thread.
  if (!_state->running || _state->tid == 0) return true;
  return setpriority(PRIO_PROCESS, static_cast<id_t>(_state->tid), priority) == 0;
}

std::function<void()> CThread::threadBody() {
  // The closure owns a share of the state but holds the object by plain pointer, so the loop must
  // not touch `self` once exit has been asked.
  return [state = _state, self = this] { workerLoop(state, self); };
}

void CThread::runPass() { runOnce(); }

void CThread::workerLoop(const std::shared_ptr<State>& state, CThread* self) {
  std::unique_lock guard(state->mutex);
  state->tid = gettid();
  // A refusal leaves the inherited priority; getPriority then reports the one in force.
  if (state->priorityRequested) setpriority(PRIO_PROCESS, 0, state->priority);
  while (!state->exiting) {
    // The pass runs unlocked, so that it and other threads can call this object's methods, which
    // take the same mutex. Each path out of the try block leaves it unlocked again for the lock
    // below.
    guard.unlock();
    try {
      self->runPass();
    } catch (const std::exception& e) {
      guard.lock();
      // Only the first dropped exception is printed, so a pass that keeps failing does not flood
      // the console; a new run does not reset this.
      if (!std::exchange(state->reportedException, true))
        std::fprintf(stderr, "*** CThread: exception dropped from a pass: %s\n", e.what());
      guard.unlock();
    } catch (...) {
      guard.lock();
      if (!std::exchange(state->reportedException, true))
        std::fprintf(stderr, "*** CThread: unknown exception dropped from a pass\n");
      guard.unlock();
    }
    guard.lock();
    if (state->exiting) break;
    // The interval is read here, at the start of each sleep.
    const double interval = state->interval;
    // With interval 0 passes follow each other directly, with the exit flag checked between them.
    if (interval <= 0) continue;
    auto exitAsked = [&] { return state->exiting; };
    if (interval > kLongestWaitSeconds)
      state->changed.wait(guard, exitAsked);
    else
      state->changed.wait_until(guard, deadlineAfter(interval), exitAsked);
  }
  // The id is cleared while the lock is still held, so the priority methods cannot apply it to a
  // later thread that reuses the number.
  state->tid = 0;
  state->running = false;
  state->changed.notify_all();
}

}  // namespace ostrix
