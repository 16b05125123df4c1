// The exceptions of the library: a type (parameter, null pointer, platform, unknown) or a
// 32-bit kind, and a message. Their data can cross a connection and be rebuilt on the far side.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"

namespace ostrix {

// What an exception carries across a process boundary: enough to rebuild it exactly.
struct KAVRA_EXPORT CExceptionData {
  int32_t type = 0;   // an ExceptionType, or 0 for an exception with a kind
  uint32_t kind = 0;  // the 32-bit kind, or 0 for a typed exception
  std::string message;
};

class KAVRA_EXPORT CException : public std::exception {
 public:
  enum ExceptionType : int32_t {
    kParamException = 1,
    kNullPointerException = 2,
    kNSException = 9,
    kUnknownException = 255,
  };
  using ExceptionKind = uint32_t;

  CException(ExceptionType type, const char* message);
  // An exception of the given kind; `message` may be null and be added with concatMessage.
  CException(ExceptionKind kind, const char* message);
  ~CException() override = default;

  // Appends printf-formatted text ("%@" takes a string) to the message.
  template <class... Args>
  CException& concatMessage(const char* format, Args&&... args) {
    _data.message += CString::sprintf(format, std::forward<Args>(args)...)->getStringRef();
    return *this;
  }

  CStringRef getMessage() const { return CSTR(_data.message); }
  const std::string& message() const noexcept { return _data.message; }
  int32_t getType() const noexcept { return _data.type; }
  ExceptionKind getKind() const noexcept { return _data.kind; }
  const CExceptionData& getData() const noexcept { return _data; }
  const char* what() const noexcept override { return _data.message.c_str(); }

  // Throws a copy of this exception as its most derived class.
  [[noreturn]] virtual void Throw() const;

  // Rebuilds the exception that `data` describes and throws it as its own class: the typed
  // subclasses for types 1, 2, 9 and 255, a registered class for a kind (see registerKind),
  // a plain CException otherwise. A non-empty `extra` is appended to the message.
  [[noreturn]] static void constructAndThrow(const CExceptionData& data, const char* extra,
                                             int flags);

  // Lets a family of kinds [first, last] come back as its own class from constructAndThrow.
  using KindThrower = std::function<void(const CExceptionData&)>;
  static void registerKind(ExceptionKind first, ExceptionKind last, KindThrower thrower);

 protected:
  explicit CException(CExceptionData data) : _data(std::move(data)) {}

 private:
  CExceptionData _data;
};

#define OSTRIX_TYPED_EXCEPTION(Name, Type)                                                  \
  class KAVRA_EXPORT Name : public CException {                                             \
   public:                                                                                   \
    explicit Name(const char* message = nullptr) : CException(CException::Type, message) {} \
    [[noreturn]] void Throw() const override { throw *this; }                                \
  };

// Bad or duplicate arguments.
OSTRIX_TYPED_EXCEPTION(CParamException, kParamException)
// A missing value; messages read "Error: <what> is null!".
OSTRIX_TYPED_EXCEPTION(CNullPointerException, kNullPointerException)
// A platform failure, "NSException raised by '<name>', reason = '<reason>'".
OSTRIX_TYPED_EXCEPTION(CNSException, kNSException)
// Anything else that must cross a connection.
OSTRIX_TYPED_EXCEPTION(CUnknownException, kUnknownException)

#undef OSTRIX_TYPED_EXCEPTION

// A platform exception wrapped the library's way, from its name and reason.
KAVRA_EXPORT CNSException MakeNSException(const std::string& name, const std::string& reason);

}  // namespace ostrix
