// Withdrawn DNS-SD registrations that stay a moment with their removal record as text before
// they end, so that receivers tell a withdrawal from a responder restart.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/CRunLoopTimer.h"

namespace kavra {

// Belongs to the registration thread: every operation is called there.
class CRetiringRegistrations {
 public:
  explicit CRetiringRegistrations(std::chrono::milliseconds delay) : _delay(delay) {}

  // `end` ends the registration of instance `name`: `delay` after the first retirement of a
  // burst (one timer for a whole stop), or sooner through endNamed or endAll.
  void retire(std::string name, std::function<void()> end);
  // Ends the retiring registration of `name` now: a new registration of that name goes first.
  void endNamed(const std::string& name);
  // Ends every retiring registration now.
  void endAll();
  // Ends every one now and the timer with them (the owner's end).
  void cancel();

 private:
  const std::chrono::milliseconds _delay;
  std::vector<std::pair<std::string, std::function<void()>>> _retiring;
  CRunLoopTimerRef _timer;
};

}  // namespace kavra
