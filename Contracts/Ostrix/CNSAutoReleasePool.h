// A scope marker for code that opens an autorelease pool around a piece of work.
#pragma once

#include "Ostrix/KavraExport.h"

namespace ostrix {

// Marks a scope in which objects handed out "autoreleased" would be freed at its end. Linux has
// no object runtime with autorelease: every object of this library is freed by its last handle
// (CSharedObject), so there is nothing to collect and this class does nothing. It is kept so that
// code which opens a pool around a pass of work (a remote call, a thread pass) states that
// scope, and so that such a scope has one place to gain a meaning if one is ever needed.
class KAVRA_EXPORT CNSAutoReleasePool {
 public:
  [[nodiscard]] CNSAutoReleasePool() noexcept = default;
  ~CNSAutoReleasePool() = default;
  CNSAutoReleasePool(const CNSAutoReleasePool&) = delete;
  CNSAutoReleasePool& operator=(const CNSAutoReleasePool&) = delete;
};

}  // namespace ostrix
