/*
 * Opens the listening sockets and owns their descriptors. A TCP port is bound and listening when
 * its factory returns, while a local port starts as a bare socket that bindLocalName() later binds
 * and listens on. _mutex guards _fd, _name and the invalidation handler; once _fd is -1 it stays
 * so. Closing goes through invalidate(), which leaves it to the handler when one is set, or
 * through closeSocket() directly.
 */
#include "Platform/CReceivePort.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/CPlatformException.h"
#include "Platform/CSocketAddress.h"

namespace kavra {
namespace {

constexpr int kBacklog = 512;

// Takes the error as a value, since errno may change while the message is built.
[[noreturn]] void refuse(const std::string& operation, const CSocketAddress& address, int error) {
  throw CPlatformException(CPlatformException::kInvalidReceivePortException,
                           SystemFailure(operation, "tcp " + address.text(), error));
}

int openTCP(const CSocketAddress& address) {
  const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) refuse("socket for", address, errno);
  const int on = 1;
  // Lets a restarted server take its port back while old connections linger in TIME_WAIT;
  // a port that a live listener holds still refuses the bind.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // This option has to be set before the bind.
  if (address.family() == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, address.get(), address.length) != 0 || ::listen(fd, kBacklog) != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    refuse("listen on", address, error);
  }
  return fd;
}

// Asks the socket for its real port: after a request for 0 the system may have bound 50123, and
// that is returned, in host byte order.
std::uint16_t boundPort(int fd) {
  const CSocketAddress bound = CSocketAddress::ofSocket(fd, false);
  if (bound.family() == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&bound.storage)->sin_port);
  if (bound.family() == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&bound.storage)->sin6_port);
  return 0;
}

}  // namespace

CReceivePort::CReceivePort(EKind kind, int fd, std::uint16_t port)
    : _kind(kind), _fd(fd), _port(port) {}

CReceivePort::~CReceivePort() { closeSocket(); }

CReceivePortRef CReceivePort::NewTCPv4(std::uint16_t port) {
  CSocketAddress address;
  auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_ANY);
  address.length = sizeof(sockaddr_in);
  const int fd = openTCP(address);
  return CReceivePortRef(new CReceivePort(EKind::kTCPv4, fd, boundPort(fd)));
}

CReceivePortRef CReceivePort::NewTCPv6(std::uint16_t port) {
  CSocketAddress address;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  in6->sin6_addr = in6addr_any;
  address.length = sizeof(sockaddr_in6);
  const int fd = openTCP(address);
  return CReceivePortRef(new CReceivePort(EKind::kTCPv6, fd, boundPort(fd)));
}

CReceivePortRef CReceivePort::NewLocal() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw CPlatformException(CPlatformException::kInvalidReceivePortException,
                             SystemFailure("socket for", "a local port", errno));
  return CReceivePortRef(new CReceivePort(EKind::kLocal, fd, 0));
}

// Returns false for a TCP port, a closed port, one that already has a name, or a name in use;
// other bind and listen failures throw. _name is set last, so after a taken name the port stays
// unnamed and another name can be tried.
bool CReceivePort::bindLocalName(const std::string& name) {
  const CSocketAddress address = CSocketAddress::forLocalName(name);
  std::lock_guard lock(_mutex);
  if (_kind != EKind::kLocal || _fd < 0 || !_name.empty()) return false;
  if (::bind(_fd, address.get(), address.length) != 0) {
    if (errno == EADDRINUSE) return false;
    throw CPlatformException(CPlatformException::kInvalidReceivePortException,
                             SystemFailure("bind", address.text(), errno));
  }
  if (::listen(_fd, kBacklog) != 0)
    throw CPlatformException(CPlatformException::kInvalidReceivePortException,
                             SystemFailure("listen on", address.text(), errno));
  _name = name;
  return true;
}

std::string CReceivePort::name() const {
  std::lock_guard lock(_mutex);
  return _name;
}

std::string CReceivePort::description() const {
  switch (_kind) {
    case EKind::kTCPv4: return "tcp 0.0.0.0:" + std::to_string(_port);
    case EKind::kTCPv6: return "tcp [::]:" + std::to_string(_port);
    case EKind::kLocal: break;
  }
  const std::string n = name();
  return n.empty() ? "local port" : "local name '" + n + "'";
}

// Moves the handler out under the lock and calls it unlocked, because it is expected to call
// closeSocket(), which takes the same mutex. A second call finds no handler and reaches
// closeSocket(), which does nothing on a closed port.
void CReceivePort::invalidate() noexcept {
  std::function<void()> handler;
  {
    std::lock_guard lock(_mutex);
    handler = std::move(_onInvalidate);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly.
    _onInvalidate = nullptr;
  }
  if (handler) {
    try {
      handler();
      return;
    } catch (...) {
      // Could not reach the connection: close the socket here; its loop notices on its own.
    }
  }
  closeSocket();
}

void CReceivePort::setInvalidationHandler(std::function<void()> handler) {
  std::lock_guard lock(_mutex);
  _onInvalidate = std::move(handler);
}

// The -1 keeps a later call, such as the destructor's, from closing a number the process has since
// reused.
void CReceivePort::closeSocket() noexcept {
  std::lock_guard lock(_mutex);
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
}

bool CReceivePort::isValid() const noexcept {
  std::lock_guard lock(_mutex);
  return _fd >= 0;
}

int CReceivePort::fileDescriptor() const noexcept {
  std::lock_guard lock(_mutex);
  return _fd;
}

}  // namespace kavra
