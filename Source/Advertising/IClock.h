// The clock that advertising code reads (record ages, timestamps), so that tests can move time
// by hand instead of sleeping.
#pragma once

#include <ctime>

#include "Ostrix/KavraExport.h"

namespace kavra {

class KAVRA_EXPORT IClock {
 public:
  virtual ~IClock() = default;

  // Wall-clock seconds since 1970 (UTC), as time() counts them, with a fraction. Callable from
  // any thread at any time.
  virtual double now() const = 0;

  // Whole seconds since 1970, the unit in which receivers timestamp their records.
  std::time_t seconds() const { return static_cast<std::time_t>(now()); }

  // The process's real clock. Lives as long as the process; never null.
  static const IClock& systemClock() noexcept;
};

}  // namespace kavra
