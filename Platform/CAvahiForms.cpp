/*
 * Converts values between the forms of the DNS-SD interface and those that Avahi's C functions
 * take and return. The functions keep no state between calls; only a StringList owns something,
 * the Avahi list it frees. Text records cross over in both directions as DNS wire bytes, which
 * CDNSTextRecord and Avahi can each read and write.
 */
#include "Platform/CAvahiForms.h"

#include <avahi-common/domain.h>
#include <avahi-common/error.h>

#include <cstring>

#include "Platform/CDNSTextRecord.h"

namespace kavra {

// Takes off one dot at most: "local." gives "local", while "local" and "" come back as they are.
std::string CAvahiForms::withoutDot(const std::string& s) {
  return !s.empty() && s.back() == '.' ? s.substr(0, s.size() - 1) : s;
}

std::string CAvahiForms::withDot(const char* s) {
  std::string r = s ? s : "";
  // A null or empty name ends up as ".", and a name that has its dot gets no second one.
  if (r.empty() || r.back() != '.') r += '.';
  return r;
}

CAvahiForms::StringList::StringList(const DNSTextStrings& text) {
  std::string wire = CDNSTextRecord::toWireForm(text);
  // With no bytes to parse the list stays null, which is how Avahi represents an empty list.
  if (!wire.empty()) avahi_string_list_parse(wire.data(), wire.size(), &_list);
}

CAvahiForms::StringList::~StringList() { avahi_string_list_free(_list); }

DNSTextStrings CAvahiForms::textOf(AvahiStringList* list) {
  // Given no buffer, Avahi only returns the size it needs. The single string "a=1" takes 4 bytes:
  // one for its length and three for its characters.
  std::string wire(avahi_string_list_serialize(list, nullptr, 0), '\0');
  avahi_string_list_serialize(list, wire.data(), wire.size());
  return textOf(wire.data(), wire.size());
}

DNSTextStrings CAvahiForms::textOf(const void* rdata, size_t size) {
  DNSTextStrings text;
  CDNSTextRecord::parseWireForm(std::string_view(static_cast<const char*>(rdata), size), text);
  return text;
}

DNSServiceRegistrationReplyErrorType CAvahiForms::errorOf(int avahiError) {
  switch (avahiError) {
    case AVAHI_OK: return kDNSServiceDiscoveryNoError;
    case AVAHI_ERR_COLLISION: return kDNSServiceDiscoveryNameConflict;
    case AVAHI_ERR_NO_MEMORY: return kDNSServiceDiscoveryNoMemoryErr;
    case AVAHI_ERR_INVALID_SERVICE_NAME:
    case AVAHI_ERR_INVALID_SERVICE_TYPE:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_RECORD:
    case AVAHI_ERR_INVALID_PORT:
    case AVAHI_ERR_INVALID_ARGUMENT: return kDNSServiceDiscoveryBadParamErr;
    case AVAHI_ERR_BAD_STATE: return kDNSServiceDiscoveryBadStateErr;
    case AVAHI_ERR_NOT_SUPPORTED: return kDNSServiceDiscoveryUnsupportedErr;
    case AVAHI_ERR_DISCONNECTED:
    case AVAHI_ERR_NO_DAEMON: return kDNSServiceDiscoveryNotInitializedErr;
    default: return kDNSServiceDiscoveryUnknownErr;
  }
}

sockaddr_storage CAvahiForms::socketAddress(const AvahiAddress& a, uint16_t port,
                                            AvahiIfIndex interface) {
  sockaddr_storage s{};
  if (a.proto == AVAHI_PROTO_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    // Avahi holds the address in network byte order already, so it is copied as it is, unlike the
    // port.
    in->sin_addr.s_addr = a.data.ipv4.address;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, a.data.ipv6.address, sizeof in6->sin6_addr);
    // The same link-local address can exist on several links, so a socket needs the interface
    // index to reach the right one.
    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr))
      in6->sin6_scope_id = static_cast<uint32_t>(interface);
  }
  return s;
}

std::string CAvahiForms::fullName(const std::string& name, const std::string& type,
                                  const std::string& domain) {
  char buffer[AVAHI_DOMAIN_NAME_MAX];
  if (avahi_service_name_join(buffer, sizeof buffer, name.c_str(), type.c_str(),
                              domain.empty() ? "local" : domain.c_str()) < 0)
    return {};
  return buffer;
}

}  // namespace kavra
