// The carrier of an exception across a remote call: an exception becomes one text on the
// server and the same exception again on the client (docs/exception-text.md gives the form).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Ostrix/CException.h"
#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

// Either empty (no exception: type and kind both 0, no text) or one exception's data.
//
// Text form: kPrefix "type=<decimal>;kind=0x<8 hex digits>;message=<escaped message>", where
// the escaping turns '%', control bytes, 0x7F and every byte that is not part of valid UTF-8
// into "%XX", so every message, whatever its bytes, comes back exactly. A received text that is
// not of this form becomes an unknown exception (type 255) carrying the whole text as its
// message, so nothing is lost. A plain value; copyable; not synchronised.
class KAVRA_EXPORT CDOExceptionString {
 public:
  static constexpr const char* kPrefix = "kavra-exception/1;";

  // No exception.
  CDOExceptionString() = default;
  // From a received text; a null or empty text is no exception.
  explicit CDOExceptionString(const ostrix::CStringRef& text);
  explicit CDOExceptionString(std::string_view text);
  // From an exception. One that claims neither type nor kind (both 0) would read as "no
  // exception"; it is carried as an unknown exception (type 255) with its message instead.
  explicit CDOExceptionString(const ostrix::CException& exception);

  // Whether an exception is carried.
  bool hasException() const noexcept { return _data.type != 0 || _data.kind != 0; }
  bool isEmpty() const noexcept { return !hasException(); }

  // The text that crosses the connection; a null handle when there is no exception.
  ostrix::CStringRef asNSString() const;
  // The carried exception's data; type and kind 0 and no message when empty.
  const ostrix::CExceptionData& getData() const noexcept { return _data; }

  // Throws the carried exception as its own class (CException::constructAndThrow); does
  // nothing when empty.
  void throwIfException() const;

  // The two halves of the text form, for tests and tools.
  static std::string encode(const ostrix::CExceptionData& data);
  static std::optional<ostrix::CExceptionData> decode(std::string_view text);

 private:
  ostrix::CExceptionData _data;
};

}  // namespace kavra
