// The remote protocol of every service: the sixteen selectors a client sends to a service's
// vended object, with the direction and type of each argument.
#pragma once

#include <cstddef>

#include "Ostrix/KavraExport.h"
#include "Platform/CRemoteProtocol.h"

namespace kavra {

// Every method returns the null text when the service's operation completed and the error text
// of the exception it raised otherwise (CDOExceptionString); on failure nothing is written
// back. Texts travel as DOString values (null or UTF-8). Methods marked "auth" are answered
// only on a connection that has authenticated.
//
//   selector                 arguments                              auth
//   authenticate:            in text (the key, may be null)
//   capture:withKey:         in int64 (seconds), in-out text (key)  yes
//   uncapture                none                                   yes
//   captured:                out bool                               yes
//   busy:                    out bool                               yes
//   name:                    out text                               yes
//   kind:                    out text                               yes
//   description:             out text                               yes
//   address:                 out text (the URL's text)              yes
//   uniqueID:                out text                               yes
//   sessionID:               out text                               yes
//   status:                  out int32 (the status bits)            yes
//   info:                    out text
//   currentActivity:         out text (the record's element, "" when none)
//   serviceSingleUserMode:   out bool
//   serviceSingleUserID:     out int32
class KAVRA_EXPORT PDOService {
 public:
  static constexpr const char* kName = "PDOService";

  static constexpr const char* kAuthenticate = "authenticate:";
  static constexpr const char* kCaptureWithKey = "capture:withKey:";
  static constexpr const char* kUncapture = "uncapture";
  static constexpr const char* kCaptured = "captured:";
  static constexpr const char* kBusy = "busy:";
  static constexpr const char* kNameSelector = "name:";
  static constexpr const char* kKind = "kind:";
  static constexpr const char* kDescription = "description:";
  static constexpr const char* kAddress = "address:";
  static constexpr const char* kUniqueID = "uniqueID:";
  static constexpr const char* kSessionID = "sessionID:";
  static constexpr const char* kStatus = "status:";
  static constexpr const char* kInfo = "info:";
  static constexpr const char* kCurrentActivity = "currentActivity:";
  static constexpr const char* kServiceSingleUserMode = "serviceSingleUserMode:";
  static constexpr const char* kServiceSingleUserID = "serviceSingleUserID:";

  // The position of each selector in the protocol (CRemoteMethod::index()), in the order above.
  enum EMethod : std::size_t {
    kAuthenticateMethod,
    kCaptureWithKeyMethod,
    kUncaptureMethod,
    kCapturedMethod,
    kBusyMethod,
    kNameMethod,
    kKindMethod,
    kDescriptionMethod,
    kAddressMethod,
    kUniqueIDMethod,
    kSessionIDMethod,
    kStatusMethod,
    kInfoMethod,
    kCurrentActivityMethod,
    kServiceSingleUserModeMethod,
    kServiceSingleUserIDMethod,
    kMethodCount
  };

  // The selector of each EMethod.
  static const char* selector(EMethod method) noexcept;
  // Whether a method is answered only on an authenticated connection.
  static bool needsAuthentication(EMethod method) noexcept;

  // The protocol, declared once and shared (read-only). Any thread.
  static const CRemoteProtocolRef& protocol();

  // Declares the sixteen selectors, in EMethod order, into a protocol that has no declarations
  // yet; a protocol that extends this one (a service with more methods) declares its own after
  // them so that the sixteen keep their positions. Throws ostrix::CParamException when
  // `protocol` already declares something.
  static void declareInto(CRemoteProtocol& protocol);

  PDOService() = delete;
};

}  // namespace kavra
