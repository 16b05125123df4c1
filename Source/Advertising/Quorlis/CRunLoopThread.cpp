// A thread running a run loop, with synchronous calls onto it.
#include "Advertising/Quorlis/CRunLoopThread.h"

#include <exception>
#include <future>
#include <memory>

#include "Ostrix/CException.h"

namespace kavra {

CRunLoopThread::CRunLoopThread() = default;

CRunLoopThread::~CRunLoopThread() { end(); }

void CRunLoopThread::begin() {
  run(0.0);
  _threadReady.waitFor(1);
}

void CRunLoopThread::runOnce() {
  const CRunLoopRef current = CRunLoop::current();
  {
    std::lock_guard lock(_loopMutex);
    _loop = current;
  }
  _threadReady.set(1);
  current->run();
  {
    std::lock_guard lock(_loopMutex);
    _loop = nullptr;  // the thread's end then frees the loop and whatever is still queued
  }
  exit();
  _threadReady.set(0);
}

void CRunLoopThread::end() noexcept {
  if (const CRunLoopRef current = loop()) current->stop();
  if (isCurrentThread()) return;
  try {
    sleepUntilThreadExits(true, 10);
  } catch (...) {
  }
}

CRunLoopRef CRunLoopThread::loop() const {
  std::lock_guard lock(_loopMutex);
  return _loop;
}

void CRunLoopThread::post(std::function<void()> fn) {
  if (const CRunLoopRef current = loop()) current->post(std::move(fn));
}

void CRunLoopThread::perform(const std::function<void()>& fn) {
  if (isCurrentThread()) {
    fn();
    return;
  }
  const CRunLoopRef current = loop();
  if (!current) throw ostrix::CParamException("the run-loop thread does not run");
  // A call that the loop drops (it stopped first) breaks the promise, which ends the wait.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  current->post([done, &fn] {
    try {
      fn();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  try {
    result.get();
  } catch (const std::future_error&) {
    throw ostrix::CParamException("the run-loop thread ended before the call");
  }
}

}  // namespace kavra
