// Conversions between the DNS-SD interface's forms and Avahi's: names with and without their
// final dot, text records, error numbers, addresses and full service names.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <avahi-common/address.h>
#include <avahi-common/strlst.h>

#include <string>

#include "Platform/IDNSServiceBackend.h"

namespace kavra {

class CAvahiForms {
 public:
  // "_tsk._tcp." and "local." as the interface writes them, "_tsk._tcp" and "local" for Avahi.
  static std::string withoutDot(const std::string& s);
  static std::string withDot(const char* s);
  // Null for the empty string (Avahi's default domain).
  static const char* orNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

  // An Avahi string list made from TXT strings, freed with the object.
  class StringList {
   public:
    explicit StringList(const DNSTextStrings& text);
    ~StringList();
    StringList(const StringList&) = delete;
    StringList& operator=(const StringList&) = delete;
    AvahiStringList* get() const noexcept { return _list; }

   private:
    AvahiStringList* _list = nullptr;
  };
  static DNSTextStrings textOf(AvahiStringList* list);
  static DNSTextStrings textOf(const void* rdata, size_t size);

  static DNSServiceRegistrationReplyErrorType errorOf(int avahiError);
  static int familyOf(AvahiProtocol protocol) {
    return protocol == AVAHI_PROTO_INET6 ? AF_INET6 : AF_INET;
  }
  // The service's socket address; an IPv6 link-local one gets the interface as its scope.
  static sockaddr_storage socketAddress(const AvahiAddress& a, uint16_t port,
                                        AvahiIfIndex interface);
  // The escaped full name "name._tsk._tcp.local" of an instance, "" when it does not fit.
  static std::string fullName(const std::string& name, const std::string& type,
                              const std::string& domain);
};

}  // namespace kavra
