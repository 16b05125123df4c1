// The parts of an IPv4 or IPv6 socket address.
#include "Platform/CInetSocketAddress.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace kavra {

CInetSocketAddress CInetSocketAddress::of(const sockaddr* address) noexcept {
  CInetSocketAddress parts;
  if (!address) return parts;
  if (address->sa_family == AF_INET) {
    sockaddr_in in;
    // Copying instead of casting asks no alignment of the caller's pointer, but the memory behind
    // it must hold a whole address of its family.
    std::memcpy(&in, address, sizeof in);
    parts.version = 4;
    // The other 12 bytes stay zero.
    std::memcpy(parts.bytes.data(), &in.sin_addr, 4);
    parts.port = ntohs(in.sin_port);
  } else if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    parts.version = 6;
    std::memcpy(parts.bytes.data(), &in6.sin6_addr, 16);
    parts.port = ntohs(in6.sin6_port);
    parts.scopeID = in6.sin6_scope_id;
  }
  return parts;
}

std::string CInetSocketAddress::scopeName() const {
  char name[IF_NAMESIZE] = {};
  // An index that no interface has makes the lookup return null, which gives the same empty name
  // as index 0.
  if (scopeID == 0 || !::if_indextoname(scopeID, name)) return {};
  return name;
}

}  // namespace kavra
