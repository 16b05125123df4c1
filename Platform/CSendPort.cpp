/*
 * Builds send ports from a local name, a TCP host, a numeric address or an accepted peer, and
 * tracks whether each is still valid. The factories check or resolve their input, fill a Target
 * with addresses and pass it to the private constructor. The local-name lookup goes further and
 * leaves a connected socket in the Target for the first connection to take. Text that is no
 * address and a name nobody holds give null, while other failures throw. The mutex guards just the
 * valid flag and the invalidation handler.
 */
#include "Platform/CSendPort.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "Platform/CConnection.h"
#include "Platform/CPlatformException.h"
#include "Platform/CSendPortTarget.h"

namespace kavra {
namespace {

CSendPortRef makeForAddress(const CSocketAddress& address) {
  return CSendPort::NewForSocketAddress(address.get(), address.length);
}

}  // namespace

CSendPort::CSendPort(EKind kind, std::string description, std::unique_ptr<Target> target)
    : _kind(kind), _description(std::move(description)), _target(std::move(target)) {}

// Defaulted here rather than in the header because destroying the unique_ptr needs the complete
// Target type.
CSendPort::~CSendPort() = default;

CSendPortRef CSendPort::NewForLocalName(const std::string& name) {
  const CSocketAddress address = CSocketAddress::forLocalName(name);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw CPlatformException(CPlatformException::kInvalidSendPortException,
                             SystemFailure("socket for", address.text(), errno));
  // A full backlog makes connect wait; bound that wait like a request.
  const timeval limit{long(CConnection::kDefaultTimeout), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, address.get(), address.length) != 0) {
    // Saved first, because close() may overwrite errno before it is tested and reported.
    const int error = errno;
    ::close(fd);
    if (error == ECONNREFUSED || error == ENOENT) return nullptr;  // nobody holds the name
    throw CPlatformException(CPlatformException::kInvalidSendPortException,
                             SystemFailure("connect to", address.text(), error));
  }
  auto target = std::make_unique<Target>();
  target->addresses.push_back(address);
  // The Target owns the descriptor from here: its destructor closes it unless
  // takeConnectedSocket() has handed it out.
  target->connectedFd = fd;
  target->peerUser = PeerUser(fd);
  return CSendPortRef(new CSendPort(EKind::kLocalName, address.text(), std::move(target)));
}

long long CSendPort::localPeerUser() const noexcept { return _target->peerUser; }

CSendPortRef CSendPort::NewForTCPHost(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || !found)
    throw CPlatformException(CPlatformException::kInvalidSendPortException,
                             "resolve host '" + host + "': " +
                                 (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  auto target = std::make_unique<Target>();
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    CSocketAddress address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    target->addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return CSendPortRef(new CSendPort(
      EKind::kTCPHost, "tcp host '" + host + "' port " + std::to_string(port), std::move(target)));
}

CSendPortRef CSendPort::NewForIPv4(const std::string& text, std::uint16_t port) {
  in_addr parsed{};
  // inet_aton stores network byte order and the integer overload wants the plain value, hence
  // ntohl: "127.1" arrives there as 0x7F000001, and htonl turns it back for the socket address.
  if (::inet_aton(text.c_str(), &parsed) == 0) return nullptr;
  return NewForIPv4(ntohl(parsed.s_addr), port);
}

CSendPortRef CSendPort::NewForIPv4(std::uint32_t address, std::uint16_t port) {
  CSocketAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(address);
  a.length = sizeof(sockaddr_in);
  return makeForAddress(a);
}

CSendPortRef CSendPort::NewForIPv6(const std::string& text, std::uint16_t port,
                                   std::uint32_t scopeID) {
  CSocketAddress a;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) != 1) return nullptr;
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  // Kept in host byte order, unlike the port above.
  in6->sin6_scope_id = scopeID;
  a.length = sizeof(sockaddr_in6);
  return makeForAddress(a);
}

CSendPortRef CSendPort::NewForSocketAddress(const void* address, std::size_t length) {
  CSocketAddress a;
  // The size must be checked before the copy, since the storage is a fixed buffer.
  if (!address || length > sizeof a.storage)
    throw CPlatformException(CPlatformException::kInvalidSendPortException,
                             "socket address of " + std::to_string(length) + " bytes");
  std::memcpy(&a.storage, address, length);
  a.length = socklen_t(length);
  // Family and length must agree exactly: AF_INET with the 28 bytes of a sockaddr_in6 matches
  // neither test and throws.
  const bool v4 = a.family() == AF_INET && length == sizeof(sockaddr_in);
  const bool v6 = a.family() == AF_INET6 && length == sizeof(sockaddr_in6);
  if (!v4 && !v6)
    throw CPlatformException(CPlatformException::kInvalidSendPortException,
                             "socket address of family " + std::to_string(a.family()) + " and " +
                                 std::to_string(length) + " bytes is not an IPv4 or IPv6 address");
  auto target = std::make_unique<Target>();
  target->addresses.push_back(a);
  return CSendPortRef(new CSendPort(EKind::kSocketAddress, "tcp " + a.text(), std::move(target)));
}

// The Target stays empty, as this port only names a peer and is not for connecting. The handler
// can be set without the lock because no other thread has the port yet.
CSendPortRef CSendPort::NewPeer(std::string description, std::function<void()> onInvalidate) {
  CSendPortRef port(new CSendPort(EKind::kPeer, std::move(description), std::make_unique<Target>()));
  port->_onInvalidate = std::move(onInvalidate);
  return port;
}

// The flag and the handler change together under the lock, so the handler runs at most once even
// if several threads call this. It runs after the lock is released, so it may call isValid() or
// invalidate() on this port without deadlock.
void CSendPort::invalidate() {
  std::function<void()> onInvalidate;
  {
    std::lock_guard lock(_mutex);
    if (!_valid) return;
    _valid = false;
    onInvalidate = std::move(_onInvalidate);
  }
  if (onInvalidate) onInvalidate();
}

bool CSendPort::isValid() const noexcept {
  std::lock_guard lock(_mutex);
  return _valid;
}

}  // namespace kavra
