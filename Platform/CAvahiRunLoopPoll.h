// Avahi's event-loop table (AvahiPoll) served by a CRunLoop: Avahi's watches become run-loop
// sources and its timeouts run-loop timers, so an Avahi client needs no thread of its own.
#pragma once

#include <avahi-common/watch.h>

#include "Platform/CRunLoop.h"

namespace kavra {

// Made and used on the loop's own thread only (Avahi takes no locks); every AvahiPoll operation
// may be called from inside a watch or timeout callback, as Avahi requires. Destroy it after
// everything Avahi made on it (the client) is freed.
class CAvahiRunLoopPoll {
 public:
  explicit CAvahiRunLoopPoll(CRunLoopRef loop);
  CAvahiRunLoopPoll(const CAvahiRunLoopPoll&) = delete;
  CAvahiRunLoopPoll& operator=(const CAvahiRunLoopPoll&) = delete;

  const AvahiPoll* poll() const noexcept { return &_poll; }
  const CRunLoopRef& loop() const noexcept { return _loop; }

 private:
  CRunLoopRef _loop;
  AvahiPoll _poll;
};

}  // namespace kavra
