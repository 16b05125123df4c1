// Network facts about this machine: whether an address is this machine, its hardware address.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Ostrix/CString.h"
#include "Ostrix/CURL.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

class KAVRA_EXPORT CNetworkUtils {
 public:
  // Whether the URL's host is this machine. True for: a "mach" URL (its names live only in this
  // machine's name space); an address of any interface of this machine, IPv4 or IPv6, in any of
  // its written forms (dotted IPv4, IPv6 with ':' or with '.' in place of ':', with or without a
  // zone); the loopback and unspecified addresses (127.0.0.0/8, ::1, 0.0.0.0, ::) and
  // IPv4-mapped forms of them; and this host's names: "localhost" (and names ending in
  // ".localhost"), the host name, and the host name's first label followed by ".local" (its
  // multicast-DNS name), compared without regard to case or a final dot. Other names are not
  // looked up (no blocking name service). A null or invalid URL is not local. Never throws.
  // Any thread. The interfaces' addresses are listed once and again whenever the system says
  // that one came or went, so an address added or removed counts from the next call on.
  static bool isLocalAddress(const CURLRef& url);
  // The same for a host as CURL::getHostName gives it.
  static bool isLocalHost(const std::string& host);

  // The standard numeric text of a host that is an address in any of the forms above
  // ("10.0.1.7", "fe80::203:93ff:fe4b:7c3e" for "fe80.0.0.0.203.93ff.fe4b.7c3e", brackets and
  // zone dropped); empty for a host name.
  static std::string numericHost(const std::string& host);

  // This machine's Ethernet hardware address: six bytes as two lower-case hex digits each,
  // joined by `separator` (nothing between them when it is '\0'), e.g. "00:1b:63:84:45:e6".
  // The interface is chosen the same way every time: among the Ethernet interfaces with a
  // non-zero address (loopback excluded), physical devices before virtual ones, then by name.
  // A machine without one gets a stable address made from its machine ID (see
  // addressFromMachineID), so that values derived from it stay distinct per machine.
  static ostrix::CStringRef getEthernetMACAddress(char separator);

  // --- the parts of the above, for tools and tests ---

  using HardwareAddress = std::array<uint8_t, 6>;
  struct Interface {
    std::string name;
    bool physical = false;
    HardwareAddress address{};
  };
  // The Ethernet interfaces of this machine that have a non-zero address.
  static std::vector<Interface> ethernetInterfaces();
  // The one of `candidates` that getEthernetMACAddress uses (physical first, then by name);
  // null when there is none.
  static const Interface* chooseInterface(const std::vector<Interface>& candidates);
  // A locally administered unicast address (bit 1 of the first byte set, bit 0 clear) made from
  // a 64-bit FNV-1a hash of the machine ID text: the same ID always gives the same address.
  static HardwareAddress addressFromMachineID(const std::string& machineID);
  static std::string formatHardwareAddress(const HardwareAddress& address, char separator);
  // The numeric texts of every address of every interface of this machine.
  static std::vector<std::string> localAddresses();
};

}  // namespace kavra
