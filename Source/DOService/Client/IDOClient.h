// The client side of a remote service: connect to a service by its URL, authenticate, and call
// the service operations over the connection; plus probes that read a service's status bits.
#pragma once

#include "Advertising/IAdvertisement.h"
#include "DOService/Client/CDOServerInfo.h"
#include "DOService/Service/IDOService.h"
#include "Ostrix/CString.h"
#include "Ostrix/CURL.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

// Threads: a client takes no lock; its owner uses it from one thread at a time. Every remote
// call blocks the calling thread until the server answers, bounded by the connection's reply
// timeout (no run loop is needed on the client's thread). The service operations of IDOService
// forward to the server and throw what the server threw, with its kind and message; a failure
// of the connection itself (time-out, dead server) is an ostrix::CNSException.
class KAVRA_EXPORT IDOClient : public virtual IDOService {
 public:
  // --- discovery: the servers of the client's kind that are advertised ---
  // Listening is independent of the connection.

  // Starts receiving advertisements of the client's kind over the transport `kind`
  // (kDefaultAdKind: the configured default) with the receiver's `scope` bits, its seconds
  // between passes and its aging threshold (callers without values of their own pass
  // IAdReceiver::kDefaultUpdateFrequency and kDefaultAgingThreshold). The receiver of an
  // earlier startListening is kept by stopListening and used again when `kind`,
  // `updateFrequency` and `agingThreshold` are the same (its scope is then left as it was).
  // Throws CDOException 0xFE010600 "client already listening" when listening; CParamException
  // naming the kind when no receiver can be made for it, and "received empty string for
  // serviceKind" for a client of the empty kind; the receiver's own exceptions.
  virtual void startListening(IAdvertisement::AdvertisementKind kind, unsigned long scope,
                              double updateFrequency, double agingThreshold) = 0;
  // Adds the servers advertised now to `servers`, keyed by their display name
  // (CDOClient::generateUniqueName): a name the map holds already keeps its entry, and among
  // servers of the same name the one with the smallest service ID is listed. Pass an empty
  // map to get exactly the current set. Throws 0xFE010500 "client not listening" when not
  // listening, and CParamException for an advertised address that cannot be decomposed (the
  // entries added before it stay).
  virtual void listen(DOServerMap& servers) const = 0;
  // Stops receiving; the receiver is kept for a later startListening. Does not wait for the
  // receiver's worker. Throws 0xFE010500 "client not listening" when not listening.
  virtual void stopListening() = 0;
  // Whether a receiver exists and is receiving.
  virtual bool listening() const = 0;

  // --- the connection ---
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
