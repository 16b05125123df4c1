/*
 * Renders socket addresses as text, builds the abstract Unix address of a local name, and asks the
 * system about sockets and its errors. The storage and its length travel together: forLocalName()
 * and ofSocket() fill both, and text() needs the length to know where an abstract name ends.
 * forLocalName() and text() must agree on the layout of a leading NUL, the prefix and the name.
 */
#include "Platform/CSocketAddress.h"

#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "Platform/CPlatformException.h"
#include "Platform/CSendPort.h"

namespace kavra {
namespace {
// Names of this layer live under one prefix in the machine's abstract socket name space, so
// that they cannot meet other programs' names.
constexpr char kLocalNamePrefix[] = "kavra.do/";
}

std::string CSocketAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  switch (family()) {
    case AF_INET: {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
      ::inet_ntop(AF_INET, &a->sin_addr, buffer, sizeof buffer);
      return std::string(buffer) + ":" + std::to_string(ntohs(a->sin_port));
    }
    case AF_INET6: {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
      ::inet_ntop(AF_INET6, &a->sin6_addr, buffer, sizeof buffer);
      std::string host = buffer;
      if (a->sin6_scope_id) host += "%" + std::to_string(a->sin6_scope_id);
      return "[" + host + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    case AF_UNIX: {
      const auto* a = reinterpret_cast<const sockaddr_un*>(&storage);
      // An unnamed Unix socket reports a length that covers just the family field, so the path may
      // be empty; the test also keeps the unsigned subtraction from wrapping.
      const std::size_t pathLength = length > offsetof(sockaddr_un, sun_path)
                                         ? length - offsetof(sockaddr_un, sun_path)
                                         : 0;
      // sizeof counts the prefix's terminator, which here stands for the leading NUL: 9 characters
      // plus 1 make 10. For the name "x" pathLength is 11, so one byte from offset 10 on is shown.
      if (pathLength > sizeof kLocalNamePrefix && a->sun_path[0] == '\0')
        return "local name '" +
               std::string(a->sun_path + sizeof kLocalNamePrefix,
                           pathLength - sizeof kLocalNamePrefix) +
               "'";
      return "local socket";
    }
    default: return "address of family " + std::to_string(family());
  }
}

CSocketAddress CSocketAddress::forLocalName(const std::string& name) {
  if (name.empty() || name.size() > CSendPort::kMaxLocalNameLength ||
      name.find('\0') != std::string::npos)
    throw CPlatformException(CPlatformException::kInvalidSendPortException,
                             "not a valid local name: '" + name + "'");
  CSocketAddress address;
  auto* a = reinterpret_cast<sockaddr_un*>(&address.storage);
  a->sun_family = AF_UNIX;
  // Abstract name: a leading NUL, then the bytes; the length, not a terminator, ends it.
  std::string path = std::string(1, '\0') + kLocalNamePrefix + name;
  // Proves at compile time that the longest accepted name fits, so the memcpy below needs no check
  // of its own.
  static_assert(sizeof kLocalNamePrefix + CSendPort::kMaxLocalNameLength <= sizeof a->sun_path);
  std::memcpy(a->sun_path, path.data(), path.size());
  address.length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
  return address;
}

CSocketAddress CSocketAddress::ofSocket(int fd, bool peer) {
  CSocketAddress address;
  address.length = sizeof address.storage;
  const int rc = peer ? ::getpeername(fd, address.get(), &address.length)
                      : ::getsockname(fd, address.get(), &address.length);
  // Length 0 marks a failed query; no exception is thrown.
  if (rc != 0) address.length = 0;
  return address;
}

long long PeerUser(int fd) noexcept {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // User ids are unsigned and widened to long long, so none of them can collide with -1.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return -1;
  return static_cast<long long>(credentials.uid);
}

std::string SystemFailure(const std::string& operation, const std::string& what, int error) {
  char buffer[256];
  // This strerror_r returns the text and may leave the buffer untouched, so the returned pointer
  // is what counts.
  const char* reason = ::strerror_r(error, buffer, sizeof buffer);
  return operation + " " + what + ": " + reason;
}

}  // namespace kavra
