/*
 * Builds and reads tagged values whose payload is either a string or one 64-bit number shared by
 * the bool and integer types. The factories set tag and payload together; the accessors compare
 * the tag first and throw rather than convert, so an int32 read as int64 fails. UTF-8 validation
 * of a text waits until isSendable() first needs it.
 */
#include "Platform/CRemoteValue.h"

#include "Ostrix/CException.h"
#include "Platform/CWireFormat.h"

namespace kavra {

const char* RemoteTypeName(ERemoteType type) noexcept {
  switch (type) {
    case ERemoteType::kText: return "text";
    case ERemoteType::kBool: return "bool";
    case ERemoteType::kInt32: return "int32";
    case ERemoteType::kInt64: return "int64";
  }
  return "unknown";
}

CRemoteValue CRemoteValue::text(std::string utf8) {
  CRemoteValue v;
  v._null = false;
  v._text = std::move(utf8);
  return v;
}

CRemoteValue CRemoteValue::checkedText(std::string utf8) {
  CRemoteValue v = text(std::move(utf8));
  // Presets the answer, so isSendable() does not scan these bytes again.
  v._check = ECheck::kUTF8;
  return v;
}

CRemoteValue CRemoteValue::text(const ostrix::CStringRef& s) {
  return s ? text(s->getStringRef()) : nullText();
}

CRemoteValue CRemoteValue::number(ERemoteType type, std::int64_t value) noexcept {
  CRemoteValue v;
  v._type = type;
  v._null = false;
  v._number = value;
  return v;
}

CRemoteValue CRemoteValue::boolean(bool value) noexcept {
  return number(ERemoteType::kBool, value ? 1 : 0);
}

CRemoteValue CRemoteValue::int32(std::int32_t value) noexcept {
  return number(ERemoteType::kInt32, value);
}

CRemoteValue CRemoteValue::int64(std::int64_t value) noexcept {
  return number(ERemoteType::kInt64, value);
}

CRemoteValue CRemoteValue::zero(ERemoteType type) noexcept {
  switch (type) {
    case ERemoteType::kBool: return boolean(false);
    case ERemoteType::kInt32: return int32(0);
    case ERemoteType::kInt64: return int64(0);
    case ERemoteType::kText: break;
  }
  // Reached for kText and for a value outside the enum.
  return nullText();
}

bool CRemoteValue::isSendable() const noexcept {
  if (_type != ERemoteType::kText || _null) return true;
  // Writes the mutable _check, so even this const call must not run concurrently on one object. A
  // copy made before the first check scans its text itself.
  if (_check == ECheck::kUnchecked)
    _check = CWireFormat::isUTF8(_text) ? ECheck::kUTF8 : ECheck::kNotUTF8;
  return _check == ECheck::kUTF8;
}

void CRemoteValue::requireType(ERemoteType type) const {
  if (_type == type) return;
  std::string message = std::string("CRemoteValue: a ") + RemoteTypeName(_type) +
                        " value read as " + RemoteTypeName(type);
  throw ostrix::CParamException(message.c_str());
}

const std::string& CRemoteValue::textValue() const {
  requireType(ERemoteType::kText);
  return _text;
}

ostrix::CStringRef CRemoteValue::stringValue() const {
  requireType(ERemoteType::kText);
  // Keeps null and empty apart, which textValue() does not.
  return _null ? ostrix::CStringRef() : ostrix::CSTR(_text);
}

bool CRemoteValue::boolValue() const {
  requireType(ERemoteType::kBool);
  return _number != 0;
}

std::int32_t CRemoteValue::int32Value() const {
  requireType(ERemoteType::kInt32);
  // int32() widened the number from 32 bits, so narrowing restores it exactly.
  return static_cast<std::int32_t>(_number);
}

std::int64_t CRemoteValue::int64Value() const {
  requireType(ERemoteType::kInt64);
  return _number;
}

bool operator==(const CRemoteValue& a, const CRemoteValue& b) noexcept {
  // _check is left out: equal texts match whether or not either was scanned. _null separates the
  // null text from "".
  return a._type == b._type && a._null == b._null && a._number == b._number && a._text == b._text;
}

}  // namespace kavra
