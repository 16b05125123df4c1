// The client side of a remote service: connect to a service by its URL, authenticate, and call
// the service operations over the connection; plus probes that read a service's status bits.
#pragma once

#include "DOService/Service/IDOService.h"
#include "Ostrix/CString.h"
#include "Ostrix/CURL.h"

namespace kavra {

// Threads: a client takes no lock; its owner uses it from one thread at a time. Every remote
// call blocks the calling thread until the server answers, bounded by the connection's reply
// timeout (no run loop is needed on the client's thread). The service operations of IDOService
// forward to the server and throw what the server threw, with its kind and message; a failure
// of the connection itself (time-out, dead server) is an ostrix::CNSException.
class IDOClient : public virtual IDOService {
 public:
  // connect2(serverURL), then authenticate(key).
  virtual void connect(const CURLRef& serverURL, const ostrix::CStringRef& key) = 0;
  // Opens a connection to "mach://<name>" (a local name of this machine) or
  // "tcp://<host>:<port>", the host a dotted IPv4 address, an IPv6 address (its ':' may be
  // written as '.'), or a host name. Throws CDOException 0xFE010900 when connected (the open
  // connection stays as it is), 0xFE010200 for another scheme, 0xFE010300 when the address
  // leads nowhere; CNullPointerException for a null URL; CParamException for a URL that is not
  // one; CNSException when the connection cannot be opened. Every failure is also written to
  // the console.
  virtual void connect2(const CURLRef& serverURL) = 0;
  // Closes the connection. Throws CDOException 0xFE010700 when not connected.
  virtual void disconnect() = 0;
  virtual bool connected() const = 0;
  // Whether authenticate() succeeded on the open connection.
  virtual bool authenticated() const = 0;

  // The status bits of the service at `url` (IDOService::kStatus...), read by connecting
  // without a key: a service that refuses the empty key reads as protected, captured, or both.
  // Throws the failure of the connection attempt.
  static unsigned long serviceStatus(const CURLRef& url);
  static bool serviceLocal(const CURLRef& url) { return serviceStatus(url) & kStatusLocal; }
  static bool serviceProtected(const CURLRef& url) {
    return serviceStatus(url) & kStatusProtected;
  }
  static bool serviceCaptured(const CURLRef& url) { return serviceStatus(url) & kStatusCaptured; }
};

}  // namespace kavra
