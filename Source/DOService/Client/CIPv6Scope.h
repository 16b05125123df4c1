// Chooses the scope identifier (the interface index) with which a client reaches an IPv6 address:
// none for addresses that are not link-local, an interface of this machine for link-local ones.
#pragma once

#include <cstdint>
#include <string>

namespace kavra {

class CIPv6Scope {
 public:
  // Where this machine's IPv6 addresses are listed (one line per address: address, interface
  // index, prefix length, scope, flags, interface name, in hexadecimal but the name). The file
  // belongs to the network namespace of the reading process.
  static constexpr const char* kInterfaceTablePath = "/proc/net/if_inet6";

  // Splits `text` ("fe80::1", "fe80::1%eth0", "fe80::1%3") into the address without its zone
  // and the scope identifier to connect with:
  // - an explicit zone names the interface, by name or by decimal index;
  // - otherwise a link-local address (fe80::/10) goes out on the first interface of this
  //   machine (lowest index) that is not the loopback and has a usable link-local address;
  // - any other address needs no scope: 0.
  // Returns false when the zone names no interface of this machine, or a link-local address
  // has no interface to go out on. Reads kInterfaceTablePath when it needs to. Any thread.
  static bool scopeFor(const std::string& text, std::string& address, std::uint32_t& scopeID);

  // The same on a given interface table (the text of kInterfaceTablePath), for tests.
  static bool scopeFor(const std::string& text, const std::string& interfaceTable,
                       std::string& address, std::uint32_t& scopeID);

  // Whether the text of an IPv6 address (no zone) is in fe80::/10, by its first group.
  static bool isLinkLocal(const std::string& address) noexcept;
};

}  // namespace kavra
