// One value of a remote call: a text (possibly null), a bool, a 32-bit or a 64-bit integer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

// The declared type of an argument. A kText argument carries UTF-8 text or the null text.
enum class ERemoteType : std::uint8_t { kText = 1, kBool = 2, kInt32 = 3, kInt64 = 4 };

// Names the type for messages ("text", "bool", "int32", "int64").
KAVRA_EXPORT const char* RemoteTypeName(ERemoteType type) noexcept;

// A small value type; copying copies the text. Not thread-safe: one thread at a time.
class KAVRA_EXPORT CRemoteValue {
 public:
  // The null text.
  CRemoteValue() noexcept = default;

  static CRemoteValue nullText() noexcept { return CRemoteValue(); }
  static CRemoteValue text(std::string utf8);
  // A null handle gives the null text.
  static CRemoteValue text(const ostrix::CStringRef& s);
  static CRemoteValue boolean(bool value) noexcept;
  static CRemoteValue int32(std::int32_t value) noexcept;
  static CRemoteValue int64(std::int64_t value) noexcept;
  // The "zero" of a type: the null text, false or 0. Out arguments arrive at the server so.
  static CRemoteValue zero(ERemoteType type) noexcept;

  ERemoteType type() const noexcept { return _type; }
  bool isNullText() const noexcept { return _type == ERemoteType::kText && _null; }
  // Whether the value can travel on a connection: anything but a text that is not UTF-8. A
  // text is checked once; copies of the value keep the answer (an echoed or forwarded text is
  // not checked again).
  bool isSendable() const noexcept;

  // The accessors throw ostrix::CParamException when the value has another type.
  // The text; "" for the null text.
  const std::string& textValue() const;
  // The text as a CString; a null handle for the null text.
  ostrix::CStringRef stringValue() const;
  bool boolValue() const;
  std::int32_t int32Value() const;
  std::int64_t int64Value() const;

  friend KAVRA_EXPORT bool operator==(const CRemoteValue& a, const CRemoteValue& b) noexcept;

 private:
  friend class CWireFormat;  // makes the texts it decodes and checks in one pass
  // A text whose bytes the caller has checked to be UTF-8.
  static CRemoteValue checkedText(std::string utf8);
  static CRemoteValue number(ERemoteType type, std::int64_t value) noexcept;
  void requireType(ERemoteType type) const;

  ERemoteType _type = ERemoteType::kText;
  bool _null = true;
  enum class ECheck : std::uint8_t { kUnchecked, kUTF8, kNotUTF8 };
  mutable ECheck _check = ECheck::kUnchecked;  // of _text; kept by copies
  std::int64_t _number = 0;
  std::string _text;
};

// The values of one call, one per argument in the selector's order.
using CRemoteArguments = std::vector<CRemoteValue>;

}  // namespace kavra
