// What the backend absorbs of avahi-daemon's ways:
// - the daemon may be absent or restart: sessions wait for it (AVAHI_CLIENT_NO_FAIL) and every
//   activity is made again when it comes back, reporting afterwards only what changed
//   (CAvahiSession, CAvahiTypeWatch);
// - a changed TXT record reaches a kept-open resolver 1-2.5 s late, a record browser at once
//   (CAvahiResolve);
// - a host that vanishes without a goodbye keeps its browse (PTR) records for 75 minutes but
//   its service (SRV) record expires after 120 s (CAvahiBrowse).
#include "Platform/CAvahiDNSServiceBackend.h"

#include "Platform/CAvahiBrowse.h"
#include "Platform/CAvahiRegistration.h"
#include "Platform/CAvahiResolve.h"
#include "Platform/CAvahiSession.h"

namespace kavra {

std::unique_ptr<IDNSServiceActivity> CAvahiDNSServiceBackend::startRegistration(
    const DNSServiceRegistrationRequest& r, IDNSServiceReplies& replies) {
  auto session = CAvahiSession::current();
  auto activity = std::make_unique<CAvahiRegistration>(session, replies, r);
  session->add(activity.get());
  return activity;
}

std::unique_ptr<IDNSServiceActivity> CAvahiDNSServiceBackend::startBrowse(
    const std::string& type, const std::string& domain, IDNSServiceReplies& replies) {
  auto session = CAvahiSession::current();
  auto activity = std::make_unique<CAvahiBrowse>(session, replies, type, domain);
  session->add(activity.get());
  activity->start();
  return activity;
}

std::unique_ptr<IDNSServiceActivity> CAvahiDNSServiceBackend::startResolve(
    const std::string& name, const std::string& type, const std::string& domain,
    IDNSServiceReplies& replies) {
  auto session = CAvahiSession::current();
  auto activity = std::make_unique<CAvahiResolve>(session, replies, name, type, domain);
  session->add(activity.get());
  activity->start();
  return activity;
}

std::shared_ptr<IDNSServiceBackend> DNSServiceAvahiBackend() {
  static const auto backend = std::make_shared<CAvahiDNSServiceBackend>();
  return backend;
}

}  // namespace kavra
