// A remote-object connection: a server connection that vends a root object on a receive port
// (with one child connection per client), or a client connection to a send port whose root
// proxy forwards calls to the server's root object.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Ostrix/CSharedObject.h"
#include "Ostrix/KavraExport.h"
#include "Platform/CReceivePort.h"
#include "Platform/CRemoteProxy.h"
#include "Platform/CRunLoop.h"
#include "Platform/CSendPort.h"

namespace kavra {

class CConnection;
using CConnectionRef = ostrix::TSharedRef<CConnection>;
class IAsyncByteStream;
class IByteChannel;
class IConnectionDelegate;
class IRemoteObject;

// Each role is a class of its own inside the platform layer (CServerConnection,
// CChildConnection, CClientConnection); callers hold this one.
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
class KAVRA_EXPORT CConnection : public ostrix::CSharedObject {
 public:
  static constexpr const char* kConnectionDidDieNotification = "NSConnectionDidDieNotification";
  // Request and reply timeout of a new connection, in seconds.
  static constexpr double kDefaultTimeout = 30.0;
  // Largest frame accepted or sent, in bytes (the frame's length field).
  static constexpr std::size_t kDefaultMaxFrameSize = 1 << 20;
  // Memory: a connection's buffers keep their size from call to call (one carrying large calls
  // allocates once); once it has been idle (no call under way, nothing to send) for
  // kIdleRelease, buffers of more than kIdleBufferBytes in all go back to their first size.
  // Children and clients alike.
  static constexpr std::size_t kIdleBufferBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kIdleRelease{500};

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
  // with kInvalidArgumentException. Ignored by other connections.
  virtual void setRootObject(IRemoteObject* rootObject);
  // Server and child: the server's root object; null for a client.
  virtual IRemoteObject* rootObject() const noexcept;

  // Server: asked to accept each new child (not owned). Null accepts every child. Ignored by
  // other connections.
  virtual void setDelegate(IConnectionDelegate* delegate);

  // Server with a local receive port: registers the port under `name` in this machine's local
  // name space and starts listening. False when the name is taken (or the connection is dead,
  // or not a server). The name is free again when the connection and its port are invalidated
  // or released, or the process ends. Throws CPlatformException for a name
  // CSendPort::NewForLocalName refuses.
  virtual bool registerName(const std::string& name);

  // Timeouts in seconds (> 0; infinity waits forever), applied at once, also to open children
  // and to a call in progress from its next wait on. Client: the request timeout bounds the
  // connect and the sending of each call, the reply timeout the wait for its reply. Server
  // (inherited by new children): the request timeout bounds the arrival of a started frame and
  // of the hello, the reply timeout how long replies may stay unread. Throws
  // ostrix::CParamException for a value that is not > 0.
  void setRequestTimeout(double seconds);
  void setReplyTimeout(double seconds);
  double requestTimeout() const noexcept { return _requestTimeout; }
  double replyTimeout() const noexcept { return _replyTimeout; }

  // Largest frame accepted or sent (>= 64 bytes); a server's children inherit it. Throws
  // ostrix::CParamException below 64.
  void setMaxFrameSize(std::size_t bytes);
  std::size_t maxFrameSize() const noexcept { return _maxFrameSize; }

  // Client: a proxy of the server's root object (a small new object each time; all proxies of
  // the connection share its protocol). The first call connects and exchanges the hello.
  // Throws CPlatformException (refused, timed out, not a server of this protocol, dead; and
  // kInvalidArgumentException on a connection that is not a client).
  virtual CRemoteProxyRef rootProxy();
  // The same, but the first call connects without waiting for the server's hello: the client's
  // leaves with the first remote call, in the same write, and the server's is read with its
  // reply; a server that refuses the client, or does not speak this protocol, fails that call
  // instead (and the connection dies). For a client whose first call follows at once: one round
  // trip fewer.
  virtual CRemoteProxyRef rootProxyWithoutWaiting();

  // Closes the connection (a server connection also closes its children and its receive port,
  // which frees the port number or name) and posts the death notification if it was alive.
  // Any thread, also while a call of this connection waits on another thread (that call then
  // fails at once); idempotent; never waits for I/O. Dropping the last handle of a live
  // connection (and, for a client, of its proxies) closes it without a notification for
  // itself; a server's children still post theirs.
  virtual void invalidate() noexcept = 0;
  // Any thread; never waits for I/O.
  virtual bool isValid() const noexcept = 0;

  // Server and child: the port the server listens on; null for a client.
  virtual CReceivePortRef receivePort() const noexcept;
  // Client: the port it was made with. Child: the peer (invalidating it closes the child).
  virtual CSendPortRef sendPort() const noexcept;
  // Child: the server connection it came through, while that one has a handle; null otherwise.
  virtual CConnectionRef parent() const noexcept;
  // Server: at most `maxChildren` open children (0: no limit, the default). A client beyond it
  // is closed at once, unanswered; `report` (may be null) gets one line when the server starts
  // closing new clients, and again only after it has taken one since. Keepalive of TCP
  // children: a peer that has sent nothing for `keepaliveSeconds` / 2 is probed, and one that
  // answers neither probes nor data for `keepaliveSeconds` in all is dropped (a vanished
  // host, a cut cable); 0 leaves the system's default (probes after two hours, if the socket
  // asks). Apply to children accepted afterwards. Ignored by other connections. Any thread.
  virtual void setConnectionLimits(std::size_t maxChildren, unsigned keepaliveSeconds,
                                   std::function<void(const std::string& line)> report);
  // Server: at most `bytes` of replies held for all its children together, written but not yet
  // taken by their clients (0: no bound, the default). While half of it is used, children that
  // hold more than 64 KiB read no new requests; when it is used up, the child that holds the
  // most is closed, and the next, until the rest fits. Applies to children accepted afterwards.
  // Ignored by other connections. Any thread.
  virtual void setReplyBudget(std::size_t bytes);
  // Server: shares the reply budget of `server` (another server connection), so that one bound
  // holds for the children of both; the limit is that of the last setReplyBudget on either.
  // For children accepted afterwards. Ignored by other connections. Any thread.
  virtual void shareReplyBudget(const CConnection& server);
  // Server: the reply bytes its children hold now (of the budget it shares). Any thread.
  virtual std::size_t heldReplyBytes() const noexcept;
  // Server: its open children (those its delegate took), the one record of them. Any thread.
  virtual std::vector<CConnectionRef> children() const;
  // "client of tcp 127.0.0.1:5000", "child tcp 127.0.0.1:40211 of tcp 0.0.0.0:5000", ...
  virtual std::string description() const = 0;

  // Child: tokens that the server's root object leaves on the connection (CDOService: "has
  // authenticated here"); the connection holds each until it dies, so that the token's use
  // count tells how many live connections carry it. Ignored by other connections. Any thread.
  virtual void addToken(const std::shared_ptr<const void>& token);
  virtual bool hasToken(const void* token) const noexcept;

  // The connection whose call is being dispatched on the calling thread (inside
  // IRemoteObject::performSelector); null elsewhere.
  static CConnection* current() noexcept;

  // Platform layer and tests: a client connection over any byte channel; `maker` opens it by
  // the deadline it is given (throwing CPlatformException when it cannot).
  using ChannelMaker = std::function<std::unique_ptr<IByteChannel>(
      std::chrono::steady_clock::time_point deadline)>;
  static CConnectionRef NewClientOnChannel(ChannelMaker maker, std::string description);

  // Platform layer and tests, server: takes a stream opened elsewhere as a new child, as if a
  // client had connected to the port (`peer` names it in descriptions). On the server's
  // run-loop thread; ignored by other connections and once the server is closed.
  virtual void acceptStream(std::unique_ptr<IAsyncByteStream> stream, std::string peer);

  // Platform layer: posts the death notification for this connection, once.
  void postDeathNotification();

  ~CConnection() override;

 protected:
  CConnection() = default;
  // Takes the timeouts and the frame limit of `other` (a child of its server's), without
  // settingsChanged().
  void inheritSettings(const CConnection& other) noexcept;
  // Each role passes the settings on where it keeps them (its link, its children, ...).
  virtual void settingsChanged() {}

 private:
  std::atomic<double> _requestTimeout{kDefaultTimeout};
  std::atomic<double> _replyTimeout{kDefaultTimeout};
  std::atomic<std::size_t> _maxFrameSize{kDefaultMaxFrameSize};
  std::atomic<bool> _deathPosted{false};
};

}  // namespace kavra
