// The object that a server connection vends as its root object: it answers the calls that
// clients send to their root proxy.
#pragma once

#include "Ostrix/KavraExport.h"
#include "Platform/CRemoteProtocol.h"
#include "Platform/CRemoteValue.h"

namespace kavra {

class KAVRA_EXPORT IRemoteObject {
 public:
  virtual ~IRemoteObject() = default;

  // The selectors this object answers. Asked once per call, on the connection's run-loop
  // thread; a call whose selector it does not declare, or whose values do not match their
  // declared types, is refused with a CPlatformException kInvalidArgumentException for the
  // caller, without reaching performSelector.
  virtual const CRemoteProtocol& remoteProtocol() const = 0;

  // Performs one call, on the run-loop thread of the connection it arrived on
  // (CConnection::current() names that connection). `arguments` holds one value per declared
  // argument: kIn and kInOut values as the caller sent them, kOut ones as
  // CRemoteValue::zero(type). Write results into the kOut and kInOut positions, keeping their
  // declared types (a text may become the null text). The return value is the call's result
  // (the services of this library return the null text or an error text).
  // A CPlatformException thrown here reaches the caller as that platform exception; any other
  // exception reaches it as a CPlatformException kGenericException with the exception's text.
  virtual CRemoteValue performSelector(const CRemoteMethod& method,
                                       CRemoteArguments& arguments) = 0;
};

}  // namespace kavra
