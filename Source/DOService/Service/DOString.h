// The structure in which every text of a remote service call travels as an out or in-out
// argument.
#pragma once

#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"
#include "Platform/CRemoteValue.h"

namespace kavra {

// One field, `text`, which may be null (a null text travels as the connection's null text,
// distinct from the empty text).
struct KAVRA_EXPORT DOString {
  ostrix::CStringRef text;

  // The value that carries the text over a connection.
  CRemoteValue toRemoteValue() const { return CRemoteValue::text(text); }
  // The text a connection carried. Throws ostrix::CParamException when the value is not a text.
  static DOString fromRemoteValue(const CRemoteValue& value) {
    return DOString{value.stringValue()};
  }
};

}  // namespace kavra
