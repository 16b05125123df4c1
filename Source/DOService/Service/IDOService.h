// The operations every remote service offers: implemented once by the server (locally) and
// once by the client (each call forwarded over a connection to the server's vended object).
#pragma once

#include "DOService/IDOServiceStatus.h"
#include "KavraSupport/IDOHostInfoClient.h"
#include "Ostrix/CString.h"
#include "Ostrix/CURL.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

// Always inherited virtually (servers, clients and the XML query interface derive from it so),
// so that a class implementing several service interfaces holds exactly one IDOService. It has
// no reference count of its own. Failures are thrown as ostrix::CException subclasses; the
// service family's own are CDOException (CDOException.h).
//
// Status bits (status()): kStatusLocal, kStatusProtected, kStatusCaptured, kStatusKeyConfigured.
class KAVRA_EXPORT IDOService {
 public:
  // The request and reply timeout, in seconds, until setTimeouts is called.
  static constexpr double kDODefaultTimeout = 30.0;

  // The service cannot be reached from other machines (unpublished, no advertiser, or an
  // advertiser whose scope lacks the network bit).
  static constexpr unsigned long kStatusLocal = 1;
  // An access key is in force.
  static constexpr unsigned long kStatusProtected = 2;
  static constexpr unsigned long kStatusCaptured = 4;
  // The access-key flag that the server's owner sets.
  static constexpr unsigned long kStatusKeyConfigured = 8;

  // The timeouts each side applies to its own connections (no remote form).
  virtual void setTimeouts(double requestTimeout, double replyTimeout) = 0;
  // Succeeds or throws (a wrong key: CDOException 0xFE011400, 0xFE011500 or 0xFE011600).
  virtual void authenticate(const ostrix::CStringRef& key) = 0;
  // Captures the service for `seconds` (0: until uncapture) and returns the capture key now in
  // force: `key`, or the earlier or a generated one when `key` is null or empty.
  virtual ostrix::CStringRef capture(long seconds, const ostrix::CStringRef& key) = 0;
  virtual void uncapture() = 0;
  virtual bool captured() const = 0;
  virtual bool busy() const = 0;
  virtual ostrix::CStringRef name() const = 0;
  virtual ostrix::CStringRef kind() const = 0;
  virtual ostrix::CStringRef description() const = 0;
  // The URL under which the service can be reached.
  virtual CURLRef address() const = 0;
  virtual ostrix::CStringRef uniqueID() const = 0;
  virtual ostrix::CStringRef sessionID() const = 0;
  // The status bits above.
  virtual unsigned long status() const = 0;
  // Free-form information; null when the service has none.
  virtual ostrix::CStringRef info() const = 0;
  // What the service is doing now; may be null.
  virtual IDOServiceStatusRef currentActivity() const = 0;
  // A client for host information about the service's machine, built locally from address()
  // (no remote form).
  virtual IDOHostInfoClientRef hostInfo(bool flag, double timeout1, double timeout2) const = 0;
  virtual bool serviceSingleUserMode() const = 0;
  virtual int serviceSingleUserID() const = 0;

  virtual ~IDOService() = default;

 protected:
  // Constructing a server or a client runs no once-per-process start-up work: this platform
  // needs no workaround before its first service object, so there is nothing to run.
  IDOService() = default;
  IDOService(const IDOService&) = default;
  IDOService& operator=(const IDOService&) = default;
};

}  // namespace kavra
