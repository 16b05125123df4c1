// The real clock behind IClock::systemClock.
#include "Advertising/IClock.h"

#include <chrono>

namespace kavra {

namespace {

class CSystemClock final : public IClock {
 public:
  double now() const override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
};

}  // namespace

const IClock& IClock::systemClock() noexcept {
  // Built at the first call, so a static initialiser in another file can ask for the clock
  // whatever the initialisation order.
  static const CSystemClock clock;
  return clock;
}

}  // namespace kavra
