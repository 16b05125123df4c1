// The service client: the scope of IPv6 connections.
#include <gtest/gtest.h>

#include <string>

#include "DOService/Client/CIPv6Scope.h"

namespace kavra {
namespace {

// Two interfaces beside the loopback: eth1 (index 3) with a link-local and a global address,
// eth0 (index 2) with a link-local address; a link-local address on index 5 failed duplicate
// detection.
const char* const kInterfaceTable =
    "00000000000000000000000000000001 01 80 10 80       lo\n"
    "fd006b76000000000000000000000002 03 40 00 80     eth1\n"
    "fe800000000000000000000000000009 05 40 20 88     bad0\n"
    "fe80000000000000b0c4d5fffe000003 03 40 20 80     eth1\n"
    "fe80000000000000b0c4d5fffe000002 02 40 20 80     eth0\n";

struct ScopeCase {
  const char* text;
  const char* table;
  bool ok;
  const char* address;
  std::uint32_t scopeID;
};

TEST(CIPv6ScopeTest, ChoosesTheScopeOfEachForm) {
  const ScopeCase cases[] = {
      // Addresses that are not link-local need no interface.
      {"fd00:6b76::1", kInterfaceTable, true, "fd00:6b76::1", 0},
      {"::1", kInterfaceTable, true, "::1", 0},
      {"fec0::1", kInterfaceTable, true, "fec0::1", 0},
      {"fe8::1", kInterfaceTable, true, "fe8::1", 0},
      // Link-local: the lowest-numbered usable interface other than the loopback.
      {"fe80::203:93ff:fe12:3456", kInterfaceTable, true, "fe80::203:93ff:fe12:3456", 2},
      {"FEBF::1", kInterfaceTable, true, "FEBF::1", 2},
      // An explicit zone wins, by name or by number.
      {"fe80::1%eth1", kInterfaceTable, true, "fe80::1", 3},
      {"fe80::1%7", kInterfaceTable, true, "fe80::1", 7},
      {"fd00::1%eth1", kInterfaceTable, true, "fd00::1", 3},
      // A zone that names no interface, or no interface to go out on.
      {"fe80::1%wlan9", kInterfaceTable, false, "fe80::1", 0},
      {"fe80::1%", kInterfaceTable, false, "fe80::1", 0},
      {"fe80::1", "00000000000000000000000000000001 01 80 10 80 lo\n", false, "fe80::1", 0},
      {"fe80::1", "", false, "fe80::1", 0},
  };
  for (const ScopeCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string address;
    std::uint32_t scopeID = 99;
    EXPECT_EQ(CIPv6Scope::scopeFor(c.text, c.table, address, scopeID), c.ok);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(scopeID, c.scopeID);
  }
}

TEST(CIPv6ScopeTest, ReadsThisMachinesTableOnlyForLinkLocalAddresses) {
  std::string address;
  std::uint32_t scopeID = 99;
  EXPECT_TRUE(CIPv6Scope::scopeFor("2001:db8::5", address, scopeID));
  EXPECT_EQ(address, "2001:db8::5");
  EXPECT_EQ(scopeID, 0u);
  // A numeric zone is taken as it stands.
  EXPECT_TRUE(CIPv6Scope::scopeFor("fe80::1%1", address, scopeID));
  EXPECT_EQ(scopeID, 1u);
}

}  // namespace
}  // namespace kavra
