// The avahi-daemon backend of the DNS Service Discovery interface.
#include "Platform/IDNSServiceBackend.h"

namespace kavra {

namespace {

// Not connected yet: every activity is refused, so callers get null references.
class CAvahiDNSServiceBackend final : public IDNSServiceBackend {
 public:
  std::unique_ptr<IDNSServiceActivity> startRegistration(const DNSServiceRegistrationRequest&,
                                                         IDNSServiceReplies&) override {
    return nullptr;
  }
  std::unique_ptr<IDNSServiceActivity> startBrowse(const std::string&, const std::string&,
                                                   IDNSServiceReplies&) override {
    return nullptr;
  }
  std::unique_ptr<IDNSServiceActivity> startResolve(const std::string&, const std::string&,
                                                    const std::string&,
                                                    IDNSServiceReplies&) override {
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<IDNSServiceBackend> DNSServiceAvahiBackend() {
  static const auto backend = std::make_shared<CAvahiDNSServiceBackend>();
  return backend;
}

}  // namespace kavra
