#include "KavraSupport/CNetworkUtils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <utility>

#include "Ostrix/CException.h"
#include "Ostrix/CInetAddress.h"

namespace kavra {
namespace {

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string withoutFinalDot(std::string text) {
  // Makes the fully qualified form "box.example.com." compare equal to "box.example.com".
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// This host's name in lower case; empty when the system cannot tell.
std::string thisHostName() {
  try {
    return lowerCase(withoutFinalDot(ostrix::CInetAddress::getHostName(false)->getStringRef()));
  } catch (const ostrix::CException&) {
    return {};
  }
}

// The address that the IPv6 form with '.' in place of ':' writes ("fe80.0.0.0.203.93ff.fe4b.
// 7c3e"): exactly eight groups of one to four hex digits.
std::optional<in6_addr> parseDottedIPv6(const std::string& host) {
  std::string colons;
  int groups = 0;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    std::string group = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Rejecting empty groups also rules out the "::" abbreviation, so this form must be written
    // out in full.
    if (group.empty() || group.size() > 4 ||
        !std::all_of(group.begin(), group.end(), [](unsigned char c) { return std::isxdigit(c); }))
      return std::nullopt;
    colons += (groups ? ":" : "") + group;
    ++groups;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  in6_addr address{};
  // The count keeps short names made of hex digits, such as "cafe.de" with its two groups, from
  // being taken for addresses.
  if (groups != 8 || inet_pton(AF_INET6, colons.c_str(), &address) != 1) return std::nullopt;
  return address;
}

bool isLoopbackOrUnspecified(const in_addr& a) {
  uint32_t host = ntohl(a.s_addr);
  return (host >> 24) == 127 || host == 0;
}

struct InterfaceAddresses {
  std::vector<in_addr> v4;
  std::vector<in6_addr> v6;
};

InterfaceAddresses interfaceAddresses() {
  InterfaceAddresses out;
  ifaddrs* list = nullptr;
  // A failed listing gives empty lists, so only loopback and unspecified addresses then count as
  // local.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface that has no address.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      sockaddr_in v4;
      // Copying avoids reading the generic sockaddr through a pointer of another type.
      std::memcpy(&v4, i->ifa_addr, sizeof v4);
      out.v4.push_back(v4.sin_addr);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 v6;
      std::memcpy(&v6, i->ifa_addr, sizeof v6);
      out.v6.push_back(v6.sin6_addr);
    }
  }
  freeifaddrs(list);
  return out;
}

// The interfaces' addresses, listed again only once the kernel has said that an address came
// or went: a netlink socket that takes the address notifications of IPv4 and IPv6, read
// without blocking at each question (one system call where a listing takes a dozen and a
// dump of every address). The kernel queues a notification before the change's own request
// returns, so the first question after a change already sees it; a queue that overflowed
// (ENOBUFS) counts as a change. Drained before the listing, so a change during the listing
// lists again next time. The addresses are those of the process's network namespace when it
// first asked. Without the socket (refused by the system), every question lists anew.
class CachedInterfaceAddresses {
 public:
  static CachedInterfaceAddresses& instance() {
    static CachedInterfaceAddresses* const cache = new CachedInterfaceAddresses;  // never freed:
    return *cache;  // asked until the very end of the process, also by static destructors
  }

  // Calls `fn` with the current addresses, under the cache's lock. Any thread.
  template <class F>
  bool with(F fn) {
    std::lock_guard lock(_mutex);
    if (!_opened) open();
    if (changed() || _socket < 0) _addresses = interfaceAddresses();
    return fn(static_cast<const InterfaceAddresses&>(_addresses));
  }

 private:
  CachedInterfaceAddresses() {
    // A child made by fork() shares the socket's queue with its parent, and whichever reads a
    // notification takes it from the other: the child opens its own when it first asks. The
    // lock is held across the fork so that the child never inherits it taken.
    ::pthread_atfork([] { instance()._mutex.lock(); }, [] { instance()._mutex.unlock(); },
                     [] {
                       CachedInterfaceAddresses& cache = instance();
                       if (cache._socket >= 0) ::close(cache._socket);
                       cache._socket = -1;
                       cache._opened = false;
                       cache._mutex.unlock();
                     });
  }

  void open() noexcept {
    _opened = true;
    _socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (_socket >= 0 && ::bind(_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(_socket);
      _socket = -1;
    }
    _stale = true;  // subscribed first, then listed: no change falls between the two
  }

  // Whether a notification came since the last listing; reads every one that waits.
  bool changed() noexcept {
    bool changed = std::exchange(_stale, false);
    char buffer[8192];
    while (_socket >= 0) {
      const ssize_t n = ::recv(_socket, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == ENOBUFS)) {
        changed = true;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // EAGAIN: nothing more
      }
    }
    return changed;
  }

  std::mutex _mutex;
  bool _opened = false;
  int _socket = -1;
  bool _stale = true;
  InterfaceAddresses _addresses;
};

// Made as the library loads, while no other thread can ask: a fork() while another thread
// made it would leave the child waiting for good on the half-made static.
[[maybe_unused]] CachedInterfaceAddresses& gCacheMadeAtLoad = CachedInterfaceAddresses::instance();

bool isLocalIPv4(const in_addr& a) {
  if (isLoopbackOrUnspecified(a)) return true;
  return CachedInterfaceAddresses::instance().with([&](const InterfaceAddresses& mine) {
    return std::any_of(mine.v4.begin(), mine.v4.end(),
                       [&](const in_addr& m) { return m.s_addr == a.s_addr; });
  });
}

bool isLocalIPv6(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4;
    std::memcpy(&v4, &a.s6_addr[12], sizeof v4);
    return isLocalIPv4(v4);
  }
  return CachedInterfaceAddresses::instance().with([&](const InterfaceAddresses& mine) {
    return std::any_of(mine.v6.begin(), mine.v6.end(),
                       [&](const in6_addr& m) { return std::memcmp(&m, &a, sizeof a) == 0; });
  });
}

// Expects a name in lower case without a final dot, as isLocalHost prepares it.
bool isLocalName(const std::string& name) {
  if (name == "localhost" || name == "localhost.localdomain" || name == "ip6-localhost" ||
      name == "ip6-loopback")
    return true;
  const std::string suffix = ".localhost";
  // The strict size test demands something before the suffix: "db.localhost" matches, ".localhost"
  // alone does not.
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    return true;
  std::string own = thisHostName();
  // With an empty own name, the last comparison would accept ".local".
  if (own.empty()) return false;
  if (name == own) return true;
  // The first label gives the multicast DNS name: "box.example.com" yields "box.local". A name
  // without a dot is used whole, since find returns npos.
  return name == own.substr(0, own.find('.')) + ".local";
}

// The result depends only on the bytes of the text, so it is the same in every process and run,
// which std::hash does not promise. The multiplication wraps modulo 2^64, as unsigned arithmetic
// defines.
uint64_t fnv1a64(const std::string& text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string firstLineOf(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

}  // namespace

bool CNetworkUtils::isLocalAddress(const CURLRef& url) {
  if (!url || !url->validURL() || !url->getHostName()) return false;
  // A "mach" URL is local whatever its host says, but it must have passed the host check above.
  if (url->getScheme() && url->getScheme()->getStringRef() == "mach") return true;
  return isLocalHost(url->getHostName()->getStringRef());
}

bool CNetworkUtils::isLocalHost(const std::string& rawHost) {
  try {
    std::string host = lowerCase(withoutFinalDot(rawHost));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    if (host.empty()) return false;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return isLocalIPv4(v4);
    // inet_pton does not accept a zone, so "fe80::1%eth0" is tried as "fe80::1". Names are still
    // compared with the uncut host.
    std::string withoutZone = host.substr(0, host.find('%'));
    in6_addr v6{};
    if (inet_pton(AF_INET6, withoutZone.c_str(), &v6) == 1) return isLocalIPv6(v6);
    if (auto dotted = parseDottedIPv6(withoutZone)) return isLocalIPv6(*dotted);
    return isLocalName(host);
  } catch (...) {
    return false;  // out of memory: not known to be local
  }
}

// Gives one spelling per address: "[FE80:0::1%eth0]" becomes "fe80::1", without brackets or zone.
// A host name gives an empty string, as nothing is looked up.
std::string CNetworkUtils::numericHost(const std::string& rawHost) {
  std::string host = lowerCase(rawHost);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  char text[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
    return inet_ntop(AF_INET, &v4, text, sizeof text) ? text : "";
  std::string withoutZone = host.substr(0, host.find('%'));
  in6_addr v6{};
  bool isV6 = inet_pton(AF_INET6, withoutZone.c_str(), &v6) == 1;
  if (!isV6) {
    auto dotted = parseDottedIPv6(withoutZone);
    if (!dotted) return {};
    v6 = *dotted;
  }
  return inet_ntop(AF_INET6, &v6, text, sizeof text) ? text : "";
}

std::vector<CNetworkUtils::Interface> CNetworkUtils::ethernetInterfaces() {
  std::vector<Interface> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // On Linux the AF_PACKET entry is the one that carries an interface's link-layer address; its
    // IP addresses come as separate entries.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    sockaddr_ll link;
    std::memcpy(&link, i->ifa_addr, sizeof link);
    if (link.sll_hatype != ARPHRD_ETHER || link.sll_halen != 6) continue;
    Interface entry;
    entry.name = i->ifa_name;
    std::copy(link.sll_addr, link.sll_addr + 6, entry.address.begin());
    if (std::all_of(entry.address.begin(), entry.address.end(), [](uint8_t b) { return b == 0; }))
      continue;
    struct stat info {};
    // sysfs has a "device" entry for interfaces backed by a device; bridges and similar software
    // interfaces lack it.
    entry.physical = stat(("/sys/class/net/" + entry.name + "/device").c_str(), &info) == 0;
    found.push_back(std::move(entry));
  }
  freeifaddrs(list);
  return found;
}

const CNetworkUtils::Interface* CNetworkUtils::chooseInterface(
    const std::vector<Interface>& candidates) {
  // Physical interfaces come first, then the lower name, so the choice does not depend on listing
  // order. Names compare as text: "eth10" precedes "eth2".
  auto better = [](const Interface& a, const Interface& b) {
    if (a.physical != b.physical) return a.physical;
    return a.name < b.name;
  };
  auto best = std::min_element(candidates.begin(), candidates.end(), better);
  // The pointer refers into the caller's vector and is valid only as long as that is neither
  // changed nor destroyed.
  return best == candidates.end() ? nullptr : &*best;
}

CNetworkUtils::HardwareAddress CNetworkUtils::addressFromMachineID(const std::string& machineID) {
  uint64_t hash = fnv1a64(machineID);
  HardwareAddress address{};
  // Takes the low 48 bits of the hash, highest byte first: the shift runs from 40 for i = 0 down
  // to 0 for i = 5.
  for (int i = 0; i < 6; ++i) address[i] = static_cast<uint8_t>(hash >> (8 * (5 - i)));
  // For example 0x5d becomes 0x5f, then 0x5e. The local bit keeps the derived address out of the
  // range that manufacturers assign.
  address[0] = static_cast<uint8_t>((address[0] | 0x02) & ~0x01);  // local, unicast
  return address;
}

// A NUL separator means none, giving twelve digits in a row. Each byte gives two digits, so 0x0a
// is written "0a".
std::string CNetworkUtils::formatHardwareAddress(const HardwareAddress& address, char separator) {
  static const char* kHex = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i > 0 && separator != '\0') text += separator;
    text += kHex[address[i] >> 4];
    text += kHex[address[i] & 0x0F];
  }
  return text;
}

ostrix::CStringRef CNetworkUtils::getEthernetMACAddress(char separator) {
  // The list needs a name of its own because the chosen pointer refers into it.
  auto interfaces = ethernetInterfaces();
  if (const Interface* chosen = chooseInterface(interfaces))
    return ostrix::CSTR(formatHardwareAddress(chosen->address, separator));
  std::string id = firstLineOf("/etc/machine-id");
  if (id.empty()) id = firstLineOf("/var/lib/dbus/machine-id");
  if (id.empty()) id = "host:" + thisHostName();  // last resort: still stable per host name
  return ostrix::CSTR(formatHardwareAddress(addressFromMachineID(id), separator));
}

std::vector<std::string> CNetworkUtils::localAddresses() {
  std::vector<std::string> texts;
  auto all = interfaceAddresses();
  char buffer[INET6_ADDRSTRLEN];
  // IPv4 texts come before IPv6 ones; loopback addresses are included, and link-local ones appear
  // without their zone.
  for (const auto& a : all.v4)
    if (inet_ntop(AF_INET, &a, buffer, sizeof buffer)) texts.emplace_back(buffer);
  for (const auto& a : all.v6)
    if (inet_ntop(AF_INET6, &a, buffer, sizeof buffer)) texts.emplace_back(buffer);
  return texts;
}

}  // namespace kavra
