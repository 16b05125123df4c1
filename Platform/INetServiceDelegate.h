// What a net service tells its delegate about its publication and resolution.
#pragma once

namespace kavra {

class CNetService;

// Called on the run loop of the thread that called publish() or resolve() (willPublish and
// didStop: inside those calls, see CNetService), never with the service's lock held, so a
// delegate may call the service back. Every operation has an empty default.
class INetServiceDelegate {
 public:
  virtual void netServiceWillPublish(CNetService&) {}
  // The registration is confirmed on the network.
  virtual void netServiceDidPublish(CNetService&) {}
  // `errorCode` is a CNetService error number (kCollisionError: the name is taken).
  virtual void netServiceDidNotPublish(CNetService&, int /*errorCode*/) {}
  // A burst of the resolution is complete: addresses() and protocolSpecificInformation() hold
  // it. Comes again whenever what the service resolves to changes, until stop().
  virtual void netServiceDidResolveAddress(CNetService&) {}
  virtual void netServiceDidNotResolve(CNetService&, int /*errorCode*/) {}
  virtual void netServiceDidStop(CNetService&) {}

 protected:
  ~INetServiceDelegate() = default;
};

}  // namespace kavra
