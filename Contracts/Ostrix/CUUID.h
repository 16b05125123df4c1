// Universally unique identifiers as text, the form in which services name their instances.
#pragma once

#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"

namespace ostrix {

// Class-level operations only: making UUID text and recognising it.
class KAVRA_EXPORT CUUID {
 public:
  // Length of the text form: 32 hexadecimal digits and 4 hyphens (at 8, 13, 18 and 23).
  static constexpr long kStringLength = 36;

  // A new random (version 4) UUID as upper-case text, e.g.
  // "1B4E28BA-2FA1-11D2-883F-0016D3CCA427". Thread-safe; never null.
  static CStringRef NewString();

  // Whether `text` has the text form above (hexadecimal digits of either case).
  static bool IsUUIDString(const CStringRef& text) noexcept;
};

}  // namespace ostrix
