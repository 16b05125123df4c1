// Registrations that end a moment after their withdrawal.
#include "Advertising/Quorlis/CRetiringRegistrations.h"

#include "Platform/CRunLoop.h"

namespace kavra {

// Only the first retirement of a burst arms the timer: with a delay of 500 ms, entries added at 0
// and 400 ms both end at 500 ms.
void CRetiringRegistrations::retire(std::string name, std::function<void()> end) {
  _retiring.emplace_back(std::move(name), std::move(end));
  if (_timer && _timer->isValid()) return;
  _timer = CRunLoop::current()->addTimer(
      std::chrono::duration_cast<CRunLoop::Clock::duration>(_delay), [this] { endAll(); });
}

void CRetiringRegistrations::endNamed(const std::string& name) {
  std::erase_if(_retiring, [&](const auto& retiring) {
    if (retiring.first != name) return false;
    retiring.second();
    return true;
  });
}

void CRetiringRegistrations::endAll() {
  // The list is emptied before the first `end` runs, so a callback that retires another
  // registration adds to a fresh list, not to the one being iterated.
  for (const auto& [name, end] : std::exchange(_retiring, {})) end();
}

void CRetiringRegistrations::cancel() {
  if (_timer) _timer->invalidate();
  endAll();
}

}  // namespace kavra
