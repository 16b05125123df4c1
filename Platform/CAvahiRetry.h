// When avahi-daemon is busy with a burst (a farm booting) it can take longer than the bus's
// reply timeout to answer a call, which then fails ('An unexpected D-Bus error occurred', or a
// timeout) although the daemon takes it later. Such a call may well succeed on the next try, so
// the object it was to make is made again after 1, 2, 4, 8 and 16 s before it is given up;
// every other refusal stands. One per object (or set of objects made together) that is made
// again; on its run loop's thread.
#pragma once

#include <functional>
#include <string>

#include "Platform/CRunLoopTimer.h"

namespace kavra {

class CAvahiRetry {
 public:
  CAvahiRetry() = default;
  ~CAvahiRetry() { cancel(); }
  CAvahiRetry(const CAvahiRetry&) = delete;
  CAvahiRetry& operator=(const CAvahiRetry&) = delete;

  // After the call making `what` failed with `avahiError`: true when `again` will run after the
  // next delay (or a try is due already), false when the refusal is final. Either is said on
  // stderr.
  bool failed(int avahiError, const std::string& what, std::function<void()> again);
  // The object was made: a later failure starts the schedule afresh.
  void succeeded() { _attempt = 0; }
  // No try is due any more (the object goes, or the daemon went).
  void cancel();

  // Whether `avahiError` means the daemon left the call unanswered.
  static bool unanswered(int avahiError);

  // Tries in all, the first one included.
  static constexpr int kAttempts = 6;

 private:
  CRunLoopTimerRef _again;  // the next try, while one is due
  int _attempt = 0;         // failed tries since the last success
};

}  // namespace kavra
