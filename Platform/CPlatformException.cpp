/*
 * Builds the what() text once from the stored name and reason, so both must stay declared before
 * _what.
 */
#include "Platform/CPlatformException.h"

namespace kavra {

CPlatformException::CPlatformException(std::string name, std::string reason)
    : _name(std::move(name)), _reason(std::move(reason)), _what(_name + ": " + _reason) {}

ostrix::CNSException CPlatformException::toNSException() const {
  return ostrix::MakeNSException(_name, _reason);
}

}  // namespace kavra
