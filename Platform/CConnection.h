// A remote-object connection: a server connection that vends a root object on a receive port
// (with one child connection per client), or a client connection to a send port whose root
// proxy forwards calls to the server's root object.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "Ostrix/CSharedObject.h"
#include "Platform/CReceivePort.h"
#include "Platform/CRemoteProxy.h"
#include "Platform/CRunLoop.h"
#include "Platform/CSendPort.h"

namespace kavra {

class CConnection;
using CConnectionRef = ostrix::TSharedRef<CConnection>;
class IByteChannel;
class IConnectionDelegate;
class IRemoteObject;

// Roles and threads:
// - A server connection (NewServer) listens on the run loop of the thread that made it; its
//   child connections read, dispatch and write asynchronously on that loop, each on its own,
//   so that a slow or hostile client never holds up the others. Use server and child
//   connections on that loop's thread (invalidate() may come from any thread).
// - A client connection (NewClient) needs no run loop: the calling thread sends each call and
//   waits for its reply itself, bounded by the request and reply timeouts. Any thread; calls
//   from several threads are served one after the other.
// Every operation may also be called from inside the callbacks that a connection makes (the
// root object's performSelector, the delegate, death observers), invalidate() included: a
// connection closed that way finishes the call in progress and answers nothing more.
// A connection dies when it is invalidated, when its peer closes or fails, or (a child) when
// the peer breaks the protocol (malformed or oversized frame, a frame left unfinished beyond
// the request timeout, replies left unread beyond the reply timeout). The first time, it posts
// kConnectionDidDieNotification with itself as the object to CNotificationCenter's default
// center: a child on its run-loop thread, a client on the thread that saw it die. A dead
// client connection fails every later call with a CPlatformException.
class CConnection : public ostrix::CSharedObject {
 public:
  static constexpr const char* kConnectionDidDieNotification = "NSConnectionDidDieNotification";
  // Request and reply timeout of a new connection, in seconds.
  static constexpr double kDefaultTimeout = 30.0;
  // Largest frame accepted or sent, in bytes (the frame's length field).
  static constexpr std::size_t kDefaultMaxFrameSize = 1 << 20;

  // A server connection on `receivePort`, served by `runLoop` (null: the calling thread's).
  // A TCP port listens at once; a local port once registerName() has named it. Throws
  // CPlatformException kInvalidReceivePortException for a null or invalid port.
  static CConnectionRef NewServer(const CReceivePortRef& receivePort,
                                  const CRunLoopRef& runLoop = nullptr);

  // A client connection to `sendPort`; it connects when rootProxy() is first asked (bounded by
  // the request timeout) and says hello. Throws CPlatformException kInvalidSendPortException for
  // a null or invalid port.
  static CConnectionRef NewClient(const CSendPortRef& sendPort);

  // Server: the object that answers the calls of every child (not owned; keep it alive until
  // the connection is invalidated or another root object is set). Null: calls are refused
  // with kInvalidArgumentException.
  void setRootObject(IRemoteObject* rootObject);
  IRemoteObject* rootObject() const noexcept;

  // Server: asked to accept each new child (not owned). Null accepts every child.
  void setDelegate(IConnectionDelegate* delegate);

  // Server with a local receive port: registers the port under `name` in this machine's local
  // name space and starts listening. False when the name is taken (or the connection is dead).
  // The name is free again when the connection and its port are invalidated or released, or
  // the process ends. Throws CPlatformException for a name CSendPort::NewForLocalName refuses.
  bool registerName(const std::string& name);

  // Timeouts in seconds (> 0; infinity waits forever), applied at once, also to open children
  // and to a call in progress from its next wait on. Client: the request timeout bounds the
  // connect and the sending of each call, the reply timeout the wait for its reply. Server
  // (inherited by new children): the request timeout bounds the arrival of a started frame and
  // of the hello, the reply timeout how long replies may stay unread. Throws
  // ostrix::CParamException for a value that is not > 0.
  void setRequestTimeout(double seconds);
  void setReplyTimeout(double seconds);
  double requestTimeout() const noexcept;
  double replyTimeout() const noexcept;

  // Largest frame accepted or sent (>= 64 bytes); a server's children inherit it. Throws
  // ostrix::CParamException below 64.
  void setMaxFrameSize(std::size_t bytes);
  std::size_t maxFrameSize() const noexcept;

  // Client: a proxy of the server's root object (a small new object each time; all proxies of
  // the connection share its protocol). The first call connects and exchanges the hello.
  // Throws CPlatformException (refused, timed out, not a server of this protocol, dead).
  CRemoteProxyRef rootProxy();

  // Closes the connection (a server connection also closes its children and its receive port,
  // which frees the port number or name) and posts the death notification if it was alive.
  // Any thread; idempotent. Dropping the last handle of a live connection (and, for a client,
  // of its proxies) closes it without a notification for itself; a server's children still
  // post theirs.
  void invalidate() noexcept;
  bool isValid() const noexcept;

  CReceivePortRef receivePort() const noexcept;
  // Client: the port it was made with. Child: the peer (invalidating it closes the child).
  CSendPortRef sendPort() const noexcept;
  // Child: the server connection it came through; null otherwise.
  CConnectionRef parent() const noexcept;
  // "client of tcp 127.0.0.1:5000", "child 127.0.0.1:40211 of tcp 0.0.0.0:5000", ...
  std::string description() const;

  // The connection whose call is being dispatched on the calling thread (inside
  // IRemoteObject::performSelector); null elsewhere.
  static CConnection* current() noexcept;

  // Platform layer and tests: a client connection over any byte channel; `maker` opens it by
  // the deadline it is given (throwing CPlatformException when it cannot).
  using ChannelMaker = std::function<std::unique_ptr<IByteChannel>(
      std::chrono::steady_clock::time_point deadline)>;
  static CConnectionRef NewClientOnChannel(ChannelMaker maker, std::string description);

  // Platform layer: posts the death notification for this connection.
  void postDeathNotification();

  ~CConnection() override;

  struct Core;  // platform layer only
  Core& core() const noexcept { return *_core; }

 private:
  explicit CConnection(std::unique_ptr<Core> core);
  template <class Field, class LinkField>
  void setTimeout(Field field, LinkField linkField, double seconds);
  std::unique_ptr<Core> _core;
};

}  // namespace kavra
