// The parts of an IPv4 or IPv6 socket address, for code above the platform layer that reads
// the addresses of DNS-SD resolver replies without the system's socket headers.
#pragma once

#include <array>
#include <cstdint>

struct sockaddr;

namespace kavra {

struct CInetSocketAddress {
  int version = 0;                 // 4 or 6; 0 for null or another family
  std::array<uint8_t, 16> bytes{};  // the address in network order (4 bytes for IPv4)
  uint16_t port = 0;               // in host order
  uint32_t scopeID = 0;            // IPv6: the interface index of a link-local address

  // The parts of `address` (a sockaddr_in or sockaddr_in6). Never throws.
  static CInetSocketAddress of(const sockaddr* address) noexcept;
};

}  // namespace kavra
