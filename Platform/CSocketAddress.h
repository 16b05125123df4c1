// Socket addresses of the platform layer: parsing, text, and the local name space's names.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>

namespace kavra {

struct CSocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const noexcept { return storage.ss_family; }
  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() noexcept { return reinterpret_cast<sockaddr*>(&storage); }

  // "10.0.0.5:7000", "[fe80::1%4]:7000", "local name 'x'".
  std::string text() const;

  // The abstract Unix socket address of a local name. Throws CPlatformException
  // kInvalidSendPortException for an empty or too long name, or one that holds a NUL.
  static CSocketAddress forLocalName(const std::string& name);
  // The address a socket is bound to or connected to (getsockname / getpeername).
  static CSocketAddress ofSocket(int fd, bool peer);
};

// The user id of the process at the other end of a connected Unix socket (SO_PEERCRED); -1
// when the system does not tell.
long long PeerUser(int fd) noexcept;

// "<operation> <what>: <system reason>" for the errno value `error`.
std::string SystemFailure(const std::string& operation, const std::string& what, int error);

}  // namespace kavra
