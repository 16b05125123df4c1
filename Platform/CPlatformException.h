// The exception of the platform layer: a name and a reason, raised by run loops, ports and
// remote-object connections (time-outs, dead peers, refused connections, unknown selectors).
#pragma once

#include <exception>
#include <string>

#include "Ostrix/CException.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

// Deliberately not an ostrix::CException: callers catch platform failures apart from the
// library's own exceptions and turn them into ostrix::CNSException with toNSException(), whose
// message reads "NSException raised by '<name>', reason = '<reason>'".
class KAVRA_EXPORT CPlatformException : public std::exception {
 public:
  // Names of the platform exceptions this layer raises.
  static constexpr const char* kPortTimeoutException = "NSPortTimeoutException";
  static constexpr const char* kInvalidSendPortException = "NSInvalidSendPortException";
  static constexpr const char* kInvalidReceivePortException = "NSInvalidReceivePortException";
  static constexpr const char* kPortSendException = "NSPortSendException";
  static constexpr const char* kPortReceiveException = "NSPortReceiveException";
  static constexpr const char* kInvalidArgumentException = "NSInvalidArgumentException";
  static constexpr const char* kGenericException = "NSGenericException";

  CPlatformException(std::string name, std::string reason);

  const std::string& name() const noexcept { return _name; }
  const std::string& reason() const noexcept { return _reason; }
  // "<name>: <reason>".
  const char* what() const noexcept override { return _what.c_str(); }

  // The library's form of this exception (type 9, CNSException).
  ostrix::CNSException toNSException() const;

 private:
  std::string _name;
  std::string _reason;
  std::string _what;
};

}  // namespace kavra
