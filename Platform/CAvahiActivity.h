// One DNS-SD activity of the avahi-daemon backend, on the Avahi session of its thread.
#pragma once

#include <avahi-client/client.h>

#include <memory>

#include "Platform/IDNSServiceBackend.h"

namespace kavra {

class CAvahiSession;

// Its Avahi objects exist while the daemon runs: connected() makes them (again, after a
// restart), disconnected() frees them while the client still lives. All on the session's thread.
class CAvahiActivity : public IDNSServiceActivity {
 public:
  CAvahiActivity(std::shared_ptr<CAvahiSession> session, IDNSServiceReplies& replies);
  ~CAvahiActivity() override;

  virtual void connected(AvahiClient* client) = 0;
  virtual void disconnected() = 0;

  DNSServiceRegistrationReplyErrorType updateText(const DNSTextStrings&, uint32_t) override {
    return kDNSServiceDiscoveryBadReferenceErr;
  }

 protected:
  const std::shared_ptr<CAvahiSession> _session;
  IDNSServiceReplies& _replies;
};

}  // namespace kavra
