/*
 * Accepts clients on the receive port's listening socket and turns each into a child connection
 * that runs on one run loop. An accepted socket passes the limit check, gets its TCP options, is
 * wrapped as an async stream and recorded as a child under a fresh id, and then the next accept
 * begins. One accept is in flight at a time, because all of them share one buffer for the peer's
 * address. The mutex guards the child record, the limits, the budget and the loop handle, while
 * the accept state belongs to the loop's thread. Closing is final: it sets the closed flag first,
 * which stops handlers that are still queued.
 */
#include "Platform/CServerListener.h"

#include <algorithm>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "Platform/CAsyncSocketStream.h"
#include "Platform/CChildConnection.h"
#include "Platform/CPlatformException.h"
#include "Platform/CReplyBudget.h"
#include "Platform/CRunLoopContext.h"
#include "Platform/CServerConnection.h"
#include "Platform/CSocketAddress.h"
#include "Platform/IConnectionDelegate.h"

namespace kavra {

// The context is declared before the loop handle, so it is read from runLoop before the last
// initializer moves that handle away.
CServerListener::CServerListener(CReceivePortRef receivePort, CRunLoopRef runLoop)
    : port(std::move(receivePort)),
      _context(&RunLoopIOContext(*runLoop)),
      _acceptor(std::make_unique<asio::basic_socket_acceptor<Stream>>(*_context)),
      _retry(std::make_unique<asio::steady_timer>(*_context)),
      _loop(std::move(runLoop)),
      _budget(std::make_shared<CReplyBudget>()) {}

std::shared_ptr<CReplyBudget> CServerListener::budget() const {
  std::lock_guard lock(_mutex);
  return _budget;
}

void CServerListener::setBudget(std::shared_ptr<CReplyBudget> budget) {
  std::lock_guard lock(_mutex);
  _budget = std::move(budget);
}

void CServerListener::attach(CServerConnection* connection) {
  std::lock_guard lock(_mutex);
  _connection = connection;
}

void CServerListener::detach() noexcept {
  std::lock_guard lock(_mutex);
  _connection = nullptr;
}

CConnectionRef CServerListener::connection() const noexcept {
  std::lock_guard lock(_mutex);
  // The pointer is weak, so a reference is taken only if the count has not already dropped to
  // zero. Holding the lock makes a destructor that calls detach() wait, which keeps the object's
  // memory in place during the test.
  if (!_connection || !_connection->RetainIfAlive()) return nullptr;
  CConnectionRef connection(_connection);
  _connection->Release();  // the handle holds it now
  return connection;
}

CChildConnectionRef CServerListener::child(std::uint64_t id) const {
  std::lock_guard lock(_mutex);
  auto found = _children.find(id);
  return found == _children.end() ? nullptr : found->second;
}

std::vector<CChildConnectionRef> CServerListener::openChildren() const {
  std::lock_guard lock(_mutex);
  std::vector<CChildConnectionRef> open;
  open.reserve(_children.size());
  for (const auto& [id, child] : _children) open.push_back(child);
  return open;
}

CChildConnectionRef CServerListener::removeChild(std::uint64_t id) {
  std::lock_guard lock(_mutex);
  auto found = _children.find(id);
  if (found == _children.end()) return nullptr;
  // Moved out to the caller, so the record's reference is never the one dropped under the lock.
  CChildConnectionRef removed = std::move(found->second);
  _children.erase(found);
  return removed;
}

void CServerListener::startListening() {
  if (closed || _listening) return;
  const int fd = port->fileDescriptor();
  int isListening = 0;
  socklen_t length = sizeof isListening;
  // Returning here leaves _listening false, so a later call can try again.
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &isListening, &length) != 0 ||
      !isListening)
    return;  // a local port before its name is registered
  const CSocketAddress bound = CSocketAddress::ofSocket(fd, false);
  asio::error_code error;
  _acceptor->assign(Stream(bound.family(), bound.family() == AF_UNIX ? 0 : IPPROTO_TCP), fd,
                    error);
  if (error)
    throw CPlatformException(CPlatformException::kInvalidReceivePortException,
                             "listen on " + port->description() + ": " + error.message());
  _listening = true;
  acceptNext();
}

void CServerListener::acceptNext() {
  if (closed) return;
  // The accept gives the peer's address, which would otherwise cost a getpeername.
  _acceptor->async_accept(
      _peer, [self = shared_from_this()](const asio::error_code& e, Stream::socket s) {
        self->onAccepted(e, std::move(s));
      });
}

void CServerListener::onAccepted(const asio::error_code& error, Stream::socket socket) {
  // Checked before anything else, since close() destroys the acceptor and the timer that the code
  // below uses.
  if (closed || error == asio::error::operation_aborted) return;
  if (error) {
    // Out of descriptors or memory: wait a little rather than spin, and take the next one.
    _retry->expires_after(std::chrono::milliseconds(100));
    _retry->async_wait([self = shared_from_this()](const asio::error_code& e) {
      if (!e) self->acceptNext();
    });
    return;
  }
  if (!roomFor(socket)) {
    acceptNext();
    return;
  }
  const int fd = socket.native_handle();
  // The peer's address is copied out before acceptNext() hands the same buffer to the next accept.
  CSocketAddress peerAddress;
  peerAddress.length = socklen_t(std::min(_peer.size(), sizeof peerAddress.storage));
  std::memcpy(&peerAddress.storage, _peer.data(), peerAddress.length);
  tune(fd, peerAddress.family());
  asio::error_code ignored;
  socket.non_blocking(true, ignored);
  adopt(std::make_unique<CAsyncSocketStream>(std::move(socket)),
        peerAddress.family() == AF_UNIX ? std::string("local peer")
                                        : "tcp " + peerAddress.text());
  acceptNext();
}

// A lower limit closes no open child; it counts from the next accept on. A new keepalive time
// likewise reaches the sockets when the next TCP client is tuned.
void CServerListener::setLimits(std::size_t maxChildren, unsigned keepaliveSeconds,
                                std::function<void(const std::string&)> report) {
  std::lock_guard lock(_mutex);
  _maxChildren = maxChildren;
  _keepaliveSeconds = keepaliveSeconds;
  _report = std::move(report);
}

bool CServerListener::roomFor(Stream::socket& socket) {
  std::function<void(const std::string&)> report;
  std::size_t open = 0, most = 0;
  {
    std::lock_guard lock(_mutex);
    open = _children.size();
    most = _maxChildren;
    // Zero means no limit. With a limit of 2, the third client is closed and reported, a fourth is
    // closed silently, and the next client taken re-arms the report.
    if (most == 0 || open < most) {
      _refusing = false;
      return true;
    }
    if (!_refusing) report = _report;
    _refusing = true;
  }
  asio::error_code ignored;
  socket.close(ignored);
  // Called with the lock released, so the callback may use this listener's own locking methods.
  if (report) {
    try {
      report("server on " + port->description() + ": " + std::to_string(open) +
             " connections open, the most it takes; new clients are closed until one ends");
    } catch (...) {
      // A report that fails changes nothing for the server.
    }
  }
  return false;
}

namespace {

// TCP: each frame leaves at once, and a peer that vanished is found by keepalive probes
// within the keepalive time (idle half of it, then probes that take the other half); none
// when `seconds` is 0. Whether every option took.
bool tuneTCP(int fd, unsigned seconds) {
  bool taken = true;
  const auto set = [&](int level, int name, int value) {
    // The call stands before "&& taken", so the remaining options are still set after one has
    // failed.
    taken = ::setsockopt(fd, level, name, &value, sizeof value) == 0 && taken;
  };
  set(IPPROTO_TCP, TCP_NODELAY, 1);
  set(SOL_SOCKET, SO_KEEPALIVE, seconds == 0 ? 0 : 1);
  // The timeout is cleared explicitly because the listening socket may carry one from an earlier
  // setting.
  if (seconds == 0) {
    set(IPPROTO_TCP, TCP_USER_TIMEOUT, 0);
    return taken;
  }
  // For 60 seconds: idle 30, then 5 probes 6 seconds apart, 60 in all. The lower bounds of 1 keep
  // small times from rounding to zero, and the cap of 2000000 seconds keeps the milliseconds
  // within an int.
  constexpr int kProbes = 5;
  const int idle = std::max(1, int(seconds / 2));
  set(IPPROTO_TCP, TCP_KEEPIDLE, idle);
  set(IPPROTO_TCP, TCP_KEEPINTVL, std::max(1, int(seconds - unsigned(idle)) / kProbes));
  set(IPPROTO_TCP, TCP_KEEPCNT, kProbes);
  // Unacknowledged data: the same bound.
  set(IPPROTO_TCP, TCP_USER_TIMEOUT, int(std::min(seconds, 2000000u) * 1000));
  return taken;
}

}  // namespace

// The options go on the listening socket, whose accepted sockets inherit them, once per
// keepalive time: no system calls per client. A client accepted before the listener had the
// time in force gets them on its own.
void CServerListener::tune(int fd, int family) {
  if (family != AF_INET && family != AF_INET6) return;
  unsigned seconds = 0;
  {
    std::lock_guard lock(_mutex);
    seconds = _keepaliveSeconds;
  }
  // An empty optional equals no value, so even a time of 0 is applied once.
  if (_listenerTunedFor == std::optional<unsigned>(seconds)) return;
  tuneTCP(fd, seconds);
  // Cleared first, so that if an option fails on the listening socket, the next client is tuned on
  // its own again.
  _listenerTunedFor.reset();
  if (tuneTCP(_acceptor->native_handle(), seconds)) _listenerTunedFor = seconds;
}

void CServerListener::adopt(std::unique_ptr<IAsyncByteStream> stream, std::string peer) {
  if (closed) return;
  const std::uint64_t id = _nextChildID++;
  CChildConnectionRef child(
      new CChildConnection(shared_from_this(), id, std::move(stream), std::move(peer)));
  {
    // Recorded before start(), so the child can already be found by its id while it starts. The
    // lock is released by then.
    std::lock_guard lock(_mutex);
    _children.emplace(id, child);
  }
  child->start();
}

bool CServerListener::acceptChild(CChildConnection& child) {
  if (closed) return false;
  IConnectionDelegate* asked = delegate;
  if (!asked) return true;
  // The handle keeps the server connection alive during the delegate's call; if its last handle is
  // already gone, the child is refused.
  CConnectionRef server = connection();
  return server && asked->makeNewConnection(child, *server);
}

void CServerListener::close() {
  // The exchange lets one caller through; repeated calls do nothing.
  if (closed.exchange(true)) return;
  asio::error_code ignored;
  _retry->cancel();
  // Without the release, the acceptor's destructor would close the descriptor as well, a second
  // time after the port.
  if (_acceptor->is_open()) _acceptor->release(ignored);  // the port closes the socket below
  // Walks a copy of the record, so children can be removed from the map during the loop.
  for (const CChildConnectionRef& child : openChildren())
    child->close("the server connection was invalidated");
  port->setInvalidationHandler(nullptr);
  port->closeSocket();
  // The asio objects use the loop's context, so they go before the loop handle is dropped.
  _acceptor.reset();
  _retry.reset();
  std::lock_guard lock(_mutex);
  _loop = nullptr;
}

}  // namespace kavra
