#include "Platform/CConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/basic_socket_acceptor.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <unordered_map>

#include "Ostrix/CException.h"
#include "Platform/CClientLink.h"
#include "Platform/CNotificationCenter.h"
#include "Platform/CPlatformException.h"
#include "Platform/CRemoteSession.h"
#include "Platform/CRunLoopContext.h"
#include "Platform/CSocketAddress.h"
#include "Platform/CSocketChannel.h"
#include "Platform/IConnectionDelegate.h"

namespace kavra {

namespace {

using Clock = std::chrono::steady_clock;
using Stream = asio::generic::stream_protocol;
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kIdleBufferLimit = 64 * 1024;

// Replies a client has not read yet, beyond which its requests are no longer read (so that a
// client that only sends cannot make the server buffer without end).
std::size_t unsentLimit(std::size_t maxFrameSize) {
  return std::max<std::size_t>(256 * 1024, 2 * maxFrameSize);
}

Clock::time_point after(double seconds) { return DeadlineAfter(seconds); }

void requireTimeout(double seconds) {
  if (!(seconds > 0)) throw ostrix::CParamException("CConnection: a timeout must be > 0 seconds");
}

}  // namespace

class CServerListener;
class CServerChild;

struct CConnection::Core {
  enum class ERole { kServer, kChild, kClient };
  explicit Core(ERole r) : role(r) {}

  static CConnectionRef make(std::unique_ptr<Core> core) {
    return CConnectionRef(new CConnection(std::move(core)));
  }

  const ERole role;
  std::atomic<double> requestTimeout{kDefaultTimeout};
  std::atomic<double> replyTimeout{kDefaultTimeout};
  std::atomic<std::size_t> maxFrameSize{kDefaultMaxFrameSize};
  std::atomic<bool> deathPosted{false};
  std::shared_ptr<CServerListener> listener;  // server, and a child's parent
  std::shared_ptr<CServerChild> child;        // child
  std::shared_ptr<CClientLink> link;   // client
  CSendPortRef sendPort;                      // client: where it goes; child: the peer
};

// --- server side ------------------------------------------------------------------------
// Everything below runs on the run-loop thread of the server connection; calls from other
// threads are posted there.

class CServerListener : public std::enable_shared_from_this<CServerListener> {
 public:
  CServerListener(CConnection& owningConnection, CReceivePortRef receivePort, CRunLoopRef runLoop)
      : owner(&owningConnection),
        port(std::move(receivePort)),
        acceptor(std::make_unique<asio::basic_socket_acceptor<Stream>>(RunLoopIOContext(*runLoop))),
        retry(std::make_unique<asio::steady_timer>(RunLoopIOContext(*runLoop))),
        _loop(std::move(runLoop)) {}

  // Runs `fn` on the loop's thread: at once when called there, else posted. Once the
  // listener is closed there is nothing left to do there, and `fn` is dropped.
  template <class F>
  void onLoop(F fn) {
    CRunLoopRef loop;
    {
      std::lock_guard lock(_loopMutex);
      loop = _loop;
    }
    if (!loop) return;
    if (loop->isCurrent()) {
      fn();
      return;
    }
    loop->post([keep = shared_from_this(), fn = std::move(fn)]() mutable { fn(); });
  }

  void startListening();
  void close();
  bool acceptChild(CServerChild& child);
  void removeChild(CServerChild* child, CConnectionRef& removed);

  CConnection* owner;  // null once the server connection is gone
  const CReceivePortRef port;
  // The asio objects go when the listener closes, and with them its hold on the loop: the
  // loop may keep aborted handlers (which hold the listener) queued until it ends, and must
  // not be kept alive by them in turn.
  std::unique_ptr<asio::basic_socket_acceptor<Stream>> acceptor;
  std::unique_ptr<asio::steady_timer> retry;
  IRemoteObject* root = nullptr;
  IConnectionDelegate* delegate = nullptr;
  std::unordered_map<CServerChild*, CConnectionRef> children;
  std::atomic<bool> closed{false};
  std::atomic<bool> listening{false};

 private:
  std::mutex _loopMutex;
  CRunLoopRef _loop;  // null once closed

  void acceptNext();
  void onAccepted(const asio::error_code& error, Stream::socket socket);
};

class CServerChild : public std::enable_shared_from_this<CServerChild> {
 public:
  CServerChild(std::shared_ptr<CServerListener> parentListener, Stream::socket s,
               std::size_t maxFrameSize, std::string peerText)
      : listener(std::move(parentListener)),
        socket(std::make_unique<Stream::socket>(std::move(s))),
        timer(std::make_unique<asio::steady_timer>(socket->get_executor())),
        session(maxFrameSize),
        peer(std::move(peerText)) {
    session.setHelloHandler([this] { return listener->acceptChild(*this); });
  }

  void start();
  void close(const std::string& why);

  const std::shared_ptr<CServerListener> listener;
  CConnection* self = nullptr;  // the child connection; set at once, cleared when it goes
  // Destroyed when the child closes (see CServerListener::acceptor).
  std::unique_ptr<Stream::socket> socket;
  std::unique_ptr<asio::steady_timer> timer;
  CRemoteSession session;
  const std::string peer;
  std::atomic<bool> closed{false};
  bool accepted = false;

 private:
  double requestTimeout() const {
    return self ? self->requestTimeout() : CConnection::kDefaultTimeout;
  }
  double replyTimeout() const { return self ? self->replyTimeout() : CConnection::kDefaultTimeout; }
  std::size_t unsent() const {
    return _pending.size() + (_writing ? _active.size() - _activeSent : 0);
  }

  void readMore();
  void onRead(const asio::error_code& error, std::size_t count);
  void flush();
  void onWritten(const asio::error_code& error, std::size_t count);
  void armTimer(Clock::time_point when);
  void onTimer();

  std::vector<std::uint8_t> _pending;  // replies waiting for the write in progress
  std::vector<std::uint8_t> _active;   // the write in progress
  std::size_t _activeSent = 0;
  bool _reading = false, _writing = false, _paused = false;
  Clock::time_point _frameDeadline = Clock::time_point::max();
  Clock::time_point _writeDeadline = Clock::time_point::max();
  Clock::time_point _timerAt = Clock::time_point::max();
};

void CServerListener::startListening() {
  if (closed || listening) return;
  const int fd = port->fileDescriptor();
  int isListening = 0;
  socklen_t length = sizeof isListening;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &isListening, &length) != 0 ||
      !isListening)
    return;  // a local port before its name is registered
  const CSocketAddress bound = CSocketAddress::ofSocket(fd, false);
  asio::error_code error;
  acceptor->assign(Stream(bound.family(), bound.family() == AF_UNIX ? 0 : IPPROTO_TCP), fd, error);
  if (error)
    throw CPlatformException(CPlatformException::kInvalidReceivePortException,
                             "listen on " + port->description() + ": " + error.message());
  listening = true;
  acceptNext();
}

void CServerListener::acceptNext() {
  if (closed) return;
  acceptor->async_accept([self = shared_from_this()](const asio::error_code& e, Stream::socket s) {
    self->onAccepted(e, std::move(s));
  });
}

void CServerListener::onAccepted(const asio::error_code& error, Stream::socket socket) {
  if (closed || error == asio::error::operation_aborted) return;
  if (error) {
    // Out of descriptors or memory: wait a little rather than spin, and take the next one.
    retry->expires_after(std::chrono::milliseconds(100));
    retry->async_wait([self = shared_from_this()](const asio::error_code& e) {
      if (!e) self->acceptNext();
    });
    return;
  }
  const int fd = socket.native_handle();
  const CSocketAddress peerAddress = CSocketAddress::ofSocket(fd, true);
  if (peerAddress.family() == AF_INET || peerAddress.family() == AF_INET6) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  asio::error_code ignored;
  socket.non_blocking(true, ignored);
  const std::string peerText =
      peerAddress.family() == AF_UNIX ? std::string("local peer") : "tcp " + peerAddress.text();

  CConnection* parent = owner;
  auto child = std::make_shared<CServerChild>(
      shared_from_this(), std::move(socket),
      parent ? parent->maxFrameSize() : CConnection::kDefaultMaxFrameSize, peerText);
  auto core = std::make_unique<CConnection::Core>(CConnection::Core::ERole::kChild);
  core->listener = shared_from_this();
  core->child = child;
  if (parent) {
    core->requestTimeout = parent->requestTimeout();
    core->replyTimeout = parent->replyTimeout();
    core->maxFrameSize = parent->maxFrameSize();
  }
  std::weak_ptr<CServerChild> weakChild = child;
  core->sendPort = CSendPort::NewPeer(peerText, [weakChild] {
    if (auto c = weakChild.lock())
      c->listener->onLoop([c] { c->close("its send port was invalidated"); });
  });
  CConnectionRef connection = CConnection::Core::make(std::move(core));
  child->self = connection.get();
  children.emplace(child.get(), connection);
  child->start();
  acceptNext();
}

bool CServerListener::acceptChild(CServerChild& child) {
  if (closed || !child.self) return false;
  if (delegate) {
    if (!owner) return false;
    child.accepted = delegate->makeNewConnection(*child.self, *owner);
  } else {
    child.accepted = true;
  }
  return child.accepted;
}

void CServerListener::removeChild(CServerChild* child, CConnectionRef& removed) {
  auto it = children.find(child);
  if (it == children.end()) return;
  removed = std::move(it->second);
  children.erase(it);
}

void CServerListener::close() {
  if (closed.exchange(true)) return;
  asio::error_code ignored;
  retry->cancel();
  if (acceptor->is_open()) acceptor->release(ignored);  // the port closes the socket below
  std::vector<std::shared_ptr<CServerChild>> open;
  for (auto& [child, connection] : children) open.push_back(child->shared_from_this());
  for (auto& child : open) child->close("the server connection was invalidated");
  port->setInvalidationHandler(nullptr);
  port->closeSocket();
  acceptor.reset();
  retry.reset();
  std::lock_guard lock(_loopMutex);
  _loop = nullptr;
}

void CServerChild::start() {
  _frameDeadline = after(requestTimeout());  // the hello must come in time
  armTimer(_frameDeadline);
  readMore();
}

// asio tries each read at once and waits for readiness only when nothing has come. Right after
// a reply that read usually finds nothing (the client sends its next call once it has the
// reply), but waiting instead costs a re-arming of the poller each time, which is no cheaper,
// and over TCP the next call has often arrived by then.
void CServerChild::readMore() {
  if (closed || _reading || _paused) return;
  auto space = session.input().prepare(kReadChunk);
  _reading = true;
  socket->async_read_some(asio::buffer(space.data(), space.size()),
                         [self = shared_from_this()](const asio::error_code& e, std::size_t n) {
                           self->onRead(e, n);
                         });
}

void CServerChild::onRead(const asio::error_code& error, std::size_t count) {
  _reading = false;
  if (closed) return;
  if (error) {
    close(error == asio::error::eof ? std::string("closed by the peer")
                                    : "receive from " + peer + ": " + error.message());
    return;
  }
  session.input().commit(count);
  const std::uint64_t before = session.framesHandled();
  const auto outcome = session.process(listener->root, self, _pending);
  if (closed) return;  // the root object invalidated this connection or its server
  flush();
  if (closed) return;
  if (outcome == CRemoteSession::EOutcome::kClose) {
    close(session.error());
    return;
  }
  // A deadline for the frame in progress: from its first bytes, renewed while whole frames
  // keep arriving; the hello's deadline runs from the connection's start.
  if (!session.helloReceived()) {
  } else if (session.input().hasPartialFrame()) {
    if (session.framesHandled() != before || _frameDeadline == Clock::time_point::max()) {
      _frameDeadline = after(requestTimeout());
      armTimer(_frameDeadline);
    }
  } else {
    _frameDeadline = Clock::time_point::max();
    // Big frames leave a big buffer behind; give it back, but not after every moderate one.
    if (session.input().capacity() > kIdleBufferLimit) session.input().shrinkIfIdle();
  }
  if (unsent() > unsentLimit(session.input().maxFrameSize())) {
    _paused = true;
    return;
  }
  readMore();
}

void CServerChild::flush() {
  if (closed || _writing || _pending.empty()) return;
  _active.swap(_pending);
  _pending.clear();
  // Most replies fit the socket buffer: one send, no wait, no timer.
  asio::error_code error;
  std::size_t sent = socket->write_some(asio::buffer(_active), error);
  if (error == asio::error::would_block || error == asio::error::try_again) {
    sent = 0;
  } else if (error) {
    close("send to " + peer + ": " + error.message());
    return;
  }
  if (sent == _active.size()) {
    _active.clear();
    if (_active.capacity() > kIdleBufferLimit) std::vector<std::uint8_t>().swap(_active);
    return;
  }
  _writing = true;
  _activeSent = sent;
  _writeDeadline = after(replyTimeout());
  armTimer(_writeDeadline);
  asio::async_write(*socket, asio::buffer(_active.data() + sent, _active.size() - sent),
                    [self = shared_from_this()](const asio::error_code& e, std::size_t n) {
                      self->onWritten(e, n);
                    });
}

void CServerChild::onWritten(const asio::error_code& error, std::size_t) {
  _writing = false;
  if (closed) return;
  if (error) {
    close("send to " + peer + ": " + error.message());
    return;
  }
  _active.clear();
  _activeSent = 0;
  _writeDeadline = Clock::time_point::max();
  flush();
  if (_paused && !_writing && unsent() <= unsentLimit(session.input().maxFrameSize())) {
    _paused = false;
    readMore();
  }
}

void CServerChild::armTimer(Clock::time_point when) {
  if (closed || when == Clock::time_point::max() || when >= _timerAt) return;
  _timerAt = when;
  timer->expires_at(when);
  timer->async_wait([self = shared_from_this()](const asio::error_code& e) {
    if (e) return;  // re-armed earlier, or closed
    self->_timerAt = Clock::time_point::max();
    self->onTimer();
  });
}

void CServerChild::onTimer() {
  if (closed) return;
  const Clock::time_point now = Clock::now();
  if (_frameDeadline <= now) {
    close(session.helloReceived() ? "a frame was left unfinished beyond the request timeout"
                                  : "no hello within the request timeout");
    return;
  }
  if (_writing && _writeDeadline <= now) {
    close("replies were left unread beyond the reply timeout");
    return;
  }
  armTimer(std::min(_frameDeadline, _writing ? _writeDeadline : Clock::time_point::max()));
}

void CServerChild::close(const std::string& why) {
  if (closed.exchange(true)) return;
  session.abandon(why);
  asio::error_code ignored;
  socket->close(ignored);
  timer->cancel();
  socket.reset();
  timer.reset();
  CConnectionRef connection;
  listener->removeChild(this, connection);
  // Only a child that was taken (hello accepted) was ever a connection of the server's users.
  if (accepted && connection) connection->postDeathNotification();
}

// --- CConnection ------------------------------------------------------------------------

CConnection::CConnection(std::unique_ptr<Core> core) : _core(std::move(core)) {}

CConnection::~CConnection() {
  switch (_core->role) {
    case Core::ERole::kClient: _core->link->invalidate(); break;
    case Core::ERole::kServer: {
      auto listener = _core->listener;
      listener->owner = nullptr;
      try {
        listener->onLoop([listener] { listener->close(); });
      } catch (...) {
        // Could not post: the loop is going away, and its sockets with it.
      }
      break;
    }
    case Core::ERole::kChild: _core->child->self = nullptr; break;
  }
}

CConnectionRef CConnection::NewServer(const CReceivePortRef& receivePort,
                                      const CRunLoopRef& runLoop) {
  if (!receivePort || !receivePort->isValid())
    throw CPlatformException(CPlatformException::kInvalidReceivePortException,
                             "no valid receive port for a server connection");
  CRunLoopRef loop = runLoop ? runLoop : CRunLoop::current();
  auto core = std::make_unique<Core>(Core::ERole::kServer);
  Core* raw = core.get();
  CConnectionRef connection = Core::make(std::move(core));
  raw->listener = std::make_shared<CServerListener>(*connection, receivePort, loop);
  std::weak_ptr<CServerListener> weak = raw->listener;
  receivePort->setInvalidationHandler([weak] {
    if (auto l = weak.lock()) l->onLoop([l] { l->close(); });
  });
  auto listener = raw->listener;
  listener->onLoop([listener] { listener->startListening(); });
  return connection;
}

CConnectionRef CConnection::NewClient(const CSendPortRef& sendPort) {
  if (!sendPort || !sendPort->isValid())
    throw CPlatformException(CPlatformException::kInvalidSendPortException,
                             "no valid send port for a client connection");
  CSendPortRef port = sendPort;
  CConnectionRef connection = NewClientOnChannel(
      [port](Clock::time_point deadline) -> std::unique_ptr<IByteChannel> {
        return CSocketChannel::connect(*port, deadline);
      },
      port->description());
  connection->_core->sendPort = sendPort;
  return connection;
}

CConnectionRef CConnection::NewClientOnChannel(ChannelMaker maker, std::string description) {
  auto core = std::make_unique<Core>(Core::ERole::kClient);
  core->link = std::make_shared<CClientLink>(std::move(maker), std::move(description),
                                                    kDefaultTimeout, kDefaultTimeout,
                                                    kDefaultMaxFrameSize);
  return Core::make(std::move(core));
}

void CConnection::setRootObject(IRemoteObject* rootObject) {
  if (_core->role == Core::ERole::kServer) _core->listener->root = rootObject;
}

IRemoteObject* CConnection::rootObject() const noexcept {
  return _core->role == Core::ERole::kClient ? nullptr : _core->listener->root;
}

void CConnection::setDelegate(IConnectionDelegate* delegate) {
  if (_core->role == Core::ERole::kServer) _core->listener->delegate = delegate;
}

bool CConnection::registerName(const std::string& name) {
  if (_core->role != Core::ERole::kServer || !isValid()) return false;
  auto listener = _core->listener;
  if (!listener->port->bindLocalName(name)) return false;
  listener->onLoop([listener] { listener->startListening(); });
  return true;
}

// Sets one of the two timeouts: on the connection, on a client's link, on a server's children.
template <class Field, class LinkField>
void CConnection::setTimeout(Field field, LinkField linkField, double seconds) {
  requireTimeout(seconds);
  (*_core).*field = seconds;
  if (_core->role == Core::ERole::kClient) (*_core->link).*linkField = seconds;
  if (_core->role == Core::ERole::kServer)
    for (auto& [child, connection] : _core->listener->children)
      (*connection->_core).*field = seconds;
}

void CConnection::setRequestTimeout(double seconds) {
  setTimeout(&Core::requestTimeout, &CClientLink::requestTimeout, seconds);
}

void CConnection::setReplyTimeout(double seconds) {
  setTimeout(&Core::replyTimeout, &CClientLink::replyTimeout, seconds);
}

double CConnection::requestTimeout() const noexcept { return _core->requestTimeout; }
double CConnection::replyTimeout() const noexcept { return _core->replyTimeout; }

void CConnection::setMaxFrameSize(std::size_t bytes) {
  if (bytes < 64) throw ostrix::CParamException("CConnection: a frame limit must be >= 64 bytes");
  _core->maxFrameSize = bytes;
  switch (_core->role) {
    case Core::ERole::kClient: _core->link->setMaxFrameSize(bytes); break;
    case Core::ERole::kChild: _core->child->session.setMaxFrameSize(bytes); break;
    case Core::ERole::kServer:
      for (auto& [child, connection] : _core->listener->children) {
        connection->_core->maxFrameSize = bytes;
        child->session.setMaxFrameSize(bytes);
      }
      break;
  }
}

std::size_t CConnection::maxFrameSize() const noexcept { return _core->maxFrameSize; }

CRemoteProxyRef CConnection::rootProxy() {
  if (_core->role != Core::ERole::kClient)
    throw CPlatformException(CPlatformException::kInvalidArgumentException,
                             "only a client connection has a root proxy");
  bool died = false;
  try {
    _core->link->ensureConnected(died);
  } catch (...) {
    if (died) postDeathNotification();
    throw;
  }
  return CRemoteProxyRef(new CRemoteProxy(CConnectionRef(this), _core->link));
}

void CConnection::invalidate() noexcept {
  try {
    switch (_core->role) {
      case Core::ERole::kClient:
        if (_core->link->invalidate()) postDeathNotification();
        break;
      case Core::ERole::kServer: {
        auto listener = _core->listener;
        CConnectionRef self(this);
        listener->onLoop([listener, self] {
          const bool wasOpen = !listener->closed;
          listener->close();
          if (wasOpen) self->postDeathNotification();
        });
        break;
      }
      case Core::ERole::kChild: {
        auto child = _core->child;
        child->listener->onLoop([child] { child->close("invalidated"); });
        break;
      }
    }
  } catch (...) {
    // Out of memory while posting the close: nothing better to do here.
  }
}

bool CConnection::isValid() const noexcept {
  switch (_core->role) {
    case Core::ERole::kClient: return _core->link->isValid();
    case Core::ERole::kServer: return !_core->listener->closed;
    case Core::ERole::kChild: return !_core->child->closed;
  }
  return false;
}

CReceivePortRef CConnection::receivePort() const noexcept {
  return _core->listener ? _core->listener->port : CReceivePortRef();
}

CSendPortRef CConnection::sendPort() const noexcept { return _core->sendPort; }

CConnectionRef CConnection::parent() const noexcept {
  if (_core->role != Core::ERole::kChild || !_core->listener->owner) return nullptr;
  return CConnectionRef(_core->listener->owner);
}

std::string CConnection::description() const {
  switch (_core->role) {
    case Core::ERole::kClient: return "client of " + _core->link->description;
    case Core::ERole::kServer: return "server on " + _core->listener->port->description();
    case Core::ERole::kChild:
      return "child " + _core->child->peer + " of " + _core->listener->port->description();
  }
  return {};
}

CConnection* CConnection::current() noexcept { return CRemoteSession::currentConnection(); }

void CConnection::postDeathNotification() {
  if (_core->deathPosted.exchange(true)) return;
  CNotificationCenter::defaultCenter().postNotification(kConnectionDidDieNotification,
                                                        CConnectionRef(this));
}

}  // namespace kavra
