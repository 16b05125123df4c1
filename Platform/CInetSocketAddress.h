// The parts of an IPv4 or IPv6 socket address, for code above the platform layer that reads
// the addresses of DNS-SD resolver replies without the system's socket headers.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct sockaddr;

namespace kavra {

struct CInetSocketAddress {
  int version = 0;                 // 4 or 6; 0 for null or another family
  std::array<uint8_t, 16> bytes{};  // the address in network order (4 bytes for IPv4)
  uint16_t port = 0;               // in host order
  uint32_t scopeID = 0;            // IPv6: the interface index of a link-local address

  // The parts of `address` (a sockaddr_in or sockaddr_in6). Never throws.
  static CInetSocketAddress of(const sockaddr* address) noexcept;
  // The name of the interface that scopeID numbers in this process's network namespace;
  // empty when it numbers none (or is 0).
  std::string scopeName() const;
};

}  // namespace kavra
