// The avahi-daemon backend of the DNS Service Discovery interface (docs/dns-sd.md): each
// activity on the Avahi session of the thread that starts it.
#pragma once

#include "Platform/IDNSServiceBackend.h"

namespace kavra {

class CAvahiDNSServiceBackend final : public IDNSServiceBackend {
 public:
  std::unique_ptr<IDNSServiceActivity> startRegistration(const DNSServiceRegistrationRequest& r,
                                                         IDNSServiceReplies& replies) override;
  std::unique_ptr<IDNSServiceActivity> startBrowse(const std::string& type,
                                                   const std::string& domain,
                                                   IDNSServiceReplies& replies) override;
  std::unique_ptr<IDNSServiceActivity> startResolve(const std::string& name,
                                                    const std::string& type,
                                                    const std::string& domain,
                                                    IDNSServiceReplies& replies) override;
};

}  // namespace kavra
