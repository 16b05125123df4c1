/*
 * Splits an IPv6 address text into the bare address and the interface index that a link-local
 * destination needs. The public scopeFor settles texts that need no interface at once; for the
 * others it reads the kernel's table and passes it to the overload that works on the table's text.
 * There a written zone goes to zoneIndex, and a link-local address without one to
 * defaultLinkLocalInterface. Index 0 means "no interface" throughout, and nothing is cached
 * between calls.
 */
#include "DOService/Client/CIPv6Scope.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace kavra {
namespace {

// Scope and flag values of the interface table (the kernel's IPv6 address scopes and flags).
constexpr unsigned long kLinkLocalScope = 0x20;
constexpr unsigned long kDadFailedFlag = 0x08;

struct CInterfaceAddress {
  unsigned long index = 0;
  unsigned long scope = 0;
  unsigned long flags = 0;
  std::string name;
};

// Reads six blank-separated columns, the numbers in hex. A short row, stray characters after a
// number or index 0 gives false, perhaps with entry half filled, so entry counts only on true.
bool parseLine(const std::string& line, CInterfaceAddress& entry) {
  std::istringstream in(line);
  std::string address, index, prefix, scope, flags;
  if (!(in >> address >> index >> prefix >> scope >> flags >> entry.name)) return false;
  char* end = nullptr;
  entry.index = std::strtoul(index.c_str(), &end, 16);
  if (*end != '\0') return false;
  entry.scope = std::strtoul(scope.c_str(), &end, 16);
  if (*end != '\0') return false;
  entry.flags = std::strtoul(flags.c_str(), &end, 16);
  return *end == '\0' && entry.index > 0;
}

template <class Visit>
void forEachAddress(const std::string& table, Visit visit) {
  std::istringstream in(table);
  std::string line;
  CInterfaceAddress entry;
  while (std::getline(in, line)) {
    if (parseLine(line, entry)) visit(entry);
  }
}

// A decimal index, or the index of the named interface; 0 when it names none.
std::uint32_t zoneIndex(const std::string& zone, const std::string& table) {
  // Ten digits hold the largest 32-bit index, 4294967295; a longer run of digits is looked up as a
  // name. A numeric zone is not checked against the table.
  bool digits = !zone.empty() && zone.size() <= 10;
  for (char c : zone) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (digits) {
    unsigned long value = std::strtoul(zone.c_str(), nullptr, 10);
    return value <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(value)
                                                              : 0;
  }
  std::uint32_t found = 0;
  forEachAddress(table, [&](const CInterfaceAddress& entry) {
    if (!found && entry.name == zone) found = static_cast<std::uint32_t>(entry.index);
  });
  return found;
}

// The lowest-numbered interface other than the loopback with a link-local address that passed
// duplicate detection; 0 when there is none.
std::uint32_t defaultLinkLocalInterface(const std::string& table) {
  unsigned long best = 0;
  forEachAddress(table, [&](const CInterfaceAddress& entry) {
    if (entry.scope != kLinkLocalScope || (entry.flags & kDadFailedFlag) || entry.name == "lo") {
      return;
    }
    if (best == 0 || entry.index < best) best = entry.index;
  });
  return best <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(best) : 0;
}

std::string readInterfaceTable() {
  // A table that cannot be opened reads as empty: "fe80::1%2" still resolves, but a named or
  // absent zone finds no interface.
  std::ifstream in(CIPv6Scope::kInterfaceTablePath);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

bool CIPv6Scope::isLinkLocal(const std::string& address) noexcept {
  std::size_t length = 0;
  unsigned value = 0;
  while (length < address.size() && length < 4 &&
         std::isxdigit(static_cast<unsigned char>(address[length]))) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(address[length])));
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    ++length;
  }
  // The first group must be complete ("fe80:"), not the start of something else.
  if (length == 0 || length >= address.size() || address[length] != ':') return false;
  // The mask keeps the ten bits of the fe80::/10 prefix: febf gives fe80 and passes, fec0 stays
  // fec0 and does not.
  return (value & 0xFFC0u) == 0xFE80u;
}

bool CIPv6Scope::scopeFor(const std::string& text, std::string& address, std::uint32_t& scopeID) {
  std::size_t percent = text.find('%');
  if (percent == std::string::npos && !isLinkLocal(text)) {
    address = text;
    scopeID = 0;
    return true;  // no need to read the table
  }
  return scopeFor(text, readInterfaceTable(), address, scopeID);
}

bool CIPv6Scope::scopeFor(const std::string& text, const std::string& interfaceTable,
                          std::string& address, std::uint32_t& scopeID) {
  std::size_t percent = text.find('%');
  address = text.substr(0, percent);
  if (percent != std::string::npos) {
    scopeID = zoneIndex(text.substr(percent + 1), interfaceTable);
    // "fe80::1%eth0" yields "fe80::1" and the index of eth0; an unknown or empty zone, or "%0",
    // fails.
    return scopeID != 0;
  }
  scopeID = isLinkLocal(address) ? defaultLinkLocalInterface(interfaceTable) : 0;
  // Scope 0 is a success only for an address that is not link-local.
  return scopeID != 0 || !isLinkLocal(address);
}

}  // namespace kavra
