// The server side of a remote service: what the service process that offers an object calls to
// name it, protect it, publish it over a local name or TCP, and advertise it.
#pragma once

#include "Advertising/IAdvertisement.h"
#include "DOService/IDOServiceStatus.h"
#include "DOService/Service/IDOService.h"
#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

// Threads: a server takes no lock. Its owner makes every call on one thread, the thread that
// publishes it and runs that thread's run loop (CRunLoop), on which the remote calls, the
// capture timer and the connection bookkeeping run too. Failures are CDOException (kinds in
// CDOException.h) unless said otherwise.
class KAVRA_EXPORT IDOServer : public virtual IDOService {
 public:
  // Told of captures by the server it is given to; the server does not own it. Called on the
  // server's thread, from inside capture() and uncapture() (also when a timed capture ends).
  class CaptureListener {
   public:
    virtual ~CaptureListener() = default;
    // An untimed capture began (timed ones are not announced).
    virtual void serviceCaptured(const ostrix::CStringRef& uniqueID,
                                 const ostrix::CStringRef& captureKey) = 0;
    // The capture ended, or an announced untimed capture was replaced by a timed one.
    virtual void serviceUncaptured(const ostrix::CStringRef& uniqueID) = 0;
  };

  // Renames the service and refreshes its advertisement.
  virtual void setName(const ostrix::CStringRef& name) = 0;
  // Replaces the access key after authenticating with `oldKey` (whose failure propagates and
  // changes nothing). A null or empty `newKey` removes the protection. Refreshes the
  // advertisement.
  virtual void setAccessKey(const ostrix::CStringRef& oldKey, const ostrix::CStringRef& newKey) = 0;
  // What the service is doing now (shared, not copied; may be null). The advertisement is not
  // refreshed.
  virtual void setCurrentActivity(const IDOServiceStatusRef& status) = 0;
  // Single-user mode and user; each refreshes the advertisement.
  virtual void setServiceSingleUserMode(bool mode) = 0;
  virtual void setServiceSingleUserID(int userID) = 0;

  // Publishes the service under its name in this machine's local name space ("mach://<name>").
  // Throws 0xFE010F00 when published, 0xFE010C00 when the name cannot be registered (taken,
  // or not a valid local name).
  virtual void publishUsingMach() = 0;
  // Publishes the service on a TCP port, IPv4 and IPv6 on the same port number, and returns
  // that port. `port` 0 lets the system choose (and makes `searchFreePort` moot); with
  // `searchFreePort` a port in use moves on to the next one, at most kPublishAttempts ports.
  // Throws 0xFE010F00 when published, 0xFE010C00 when no attempt succeeded, and without
  // `searchFreePort` the failure of the attempt (0xFE010300 "no receive port" for a port in
  // use on either family). A failed attempt leaves no port open.
  virtual unsigned short publish(unsigned short port, bool searchFreePort) = 0;
  // Closes the published ports and every client connection made through them. Advertising
  // is not stopped. Throws 0xFE010E00 when not published.
  virtual void unpublish() = 0;
  virtual bool published() const = 0;

  // Advertises the service through an advertiser of `kind` (kDefaultAdKind: the configured
  // default) with `scope` (forced to kAdScopeLocal for a local-name service); a `repeatRatio`
  // of 0 or more is set on the advertiser. Throws 0xFE011200 when advertising, 0xFE010E00 when
  // not published, CParamException when no advertiser can be made for `kind`.
  virtual void startAdvertising(IAdvertisement::AdvertisementKind kind, unsigned long scope,
                                int repeatRatio) = 0;
  // Withdraws the advertisement; the advertiser and its record stay for a later start.
  // Throws 0xFE011100 when not advertising.
  virtual void stopAdvertising() = 0;
  // Whether the advertiser is advertising. `scope` (may be null) receives the advertiser's
  // scope when published with an advertiser (also after stopAdvertising), else 0.
  virtual bool advertising(unsigned long* scope) const = 0;

  // How many ports publish() tries when it searches for a free one.
  static constexpr int kPublishAttempts = 250;
  // The IPv4 group and UDP port that servers pass to their advertisers (226.45.45.45:1334).
  static constexpr unsigned int kAdvertisingGroup = 0xE22D2D2D;
  static constexpr unsigned short kAdvertisingPort = 1334;
};

}  // namespace kavra
