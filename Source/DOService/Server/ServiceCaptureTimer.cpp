/*
 * Ends a timed capture by having a one-shot run-loop timer call the server's uncapture(), unless
 * invalidate() has emptied the shared server pointer first.
 */
#include "DOService/Server/ServiceCaptureTimer.h"

#include <algorithm>
#include <chrono>

#include "DOService/Server/CDOServer.h"
#include "Platform/CRunLoop.h"

namespace kavra {

ServiceCaptureTimerRef ServiceCaptureTimer::newWithDuration(long seconds, CDOServer* server) {
  ServiceCaptureTimerRef instance(new ServiceCaptureTimer(server));
  // A negative duration becomes 0, so -5 gives a timer that is due at once.
  const long clamped = std::clamp(seconds, 0L, kMaxSeconds);
  // The loop holds the callback, and so the instance, until it fires or is invalidated.
  instance->_timer = CRunLoop::current()->addTimer(std::chrono::seconds(clamped),
                                                   [instance] { instance->signal(); });
  return instance;
}

void ServiceCaptureTimer::signal() {
  _timer = nullptr;
  // The exchange empties the pointer before the call, so an invalidate() or signal() reached from
  // inside uncapture() finds no server left.
  if (CDOServer* server = _server.exchange(nullptr)) server->uncapture();
}

void ServiceCaptureTimer::invalidate() noexcept {
  _server.store(nullptr);
  if (CRunLoopTimerRef timer = std::move(_timer)) timer->invalidate();
}

bool ServiceCaptureTimer::isValid() const noexcept {
  return _server.load() != nullptr && _timer && _timer->isValid();
}

ServiceCaptureTimer::~ServiceCaptureTimer() { invalidate(); }

}  // namespace kavra
