/*
 * Decides whether a failed Avahi call is tried again, and keeps one run-loop timer with a doubling
 * delay for that. The caller's own function makes the next try and reports its result through
 * failed() or succeeded(), which moves the schedule on or resets it.
 */
#include "Platform/CAvahiRetry.h"

#include <avahi-common/error.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "Platform/CRunLoop.h"

namespace kavra {

bool CAvahiRetry::unanswered(int avahiError) {
  return avahiError == AVAHI_ERR_DBUS_ERROR || avahiError == AVAHI_ERR_TIMEOUT;
}

bool CAvahiRetry::failed(int avahiError, const std::string& what, std::function<void()> again) {
  if (_again && _again->isValid()) return true;  // another object of the set failed alike
  if (!unanswered(avahiError) || ++_attempt >= kAttempts) {
    std::fprintf(stderr, "kavra: avahi-daemon refused %s: %s\n", what.c_str(),
                 avahi_strerror(avahiError));
    return false;
  }
  // The third failure in a row has _attempt 3 and waits 1 << 2 = 4 s; the sixth was refused above.
  const auto delay = std::chrono::seconds(1 << (_attempt - 1));
  std::fprintf(stderr, "kavra: avahi-daemon did not answer %s (%s); trying again in %lld s\n",
               what.c_str(), avahi_strerror(avahiError), static_cast<long long>(delay.count()));
  _again = CRunLoop::current()->addTimer(delay, std::move(again));
  return true;
}

void CAvahiRetry::cancel() {
  if (_again) std::exchange(_again, CRunLoopTimerRef())->invalidate();
}

}  // namespace kavra
