/*
 * Turns the finds of the type watch into add and remove replies, and lets the SRV record of a find
 * take it away or bring it back in between. found() and gone() create and erase the entries, while
 * serviceRecord() counts records for the entry it gets as userdata. Both paths go through
 * report(), whose flag keeps one change from being told twice. stopAll() keeps the entries, so a
 * find made again after a restart is not added a second time.
 */
#include "Platform/CAvahiBrowse.h"

#include <avahi-common/defs.h>

#include <utility>

#include "Platform/CAvahiForms.h"
#include "Platform/CAvahiSession.h"

namespace kavra {

CAvahiBrowse::CAvahiBrowse(std::shared_ptr<CAvahiSession> session, IDNSServiceReplies& replies,
                           std::string type, std::string domain)
    : CAvahiTypeWatch(std::move(session), replies, std::move(type), std::move(domain), "") {}

// The record browsers and retries point into _entries, so they must go before the map does.
CAvahiBrowse::~CAvahiBrowse() { stopAll(); }

void CAvahiBrowse::found(const Find& f, const std::string& domain) {
  auto& e = _entries[f];
  if (!e) {
    e = std::make_unique<Entry>();
    e->owner = this;
    e->find = f;
    e->domain = CAvahiForms::withDot(domain.c_str());
  }
  e->confirmed = true;
  if (!e->reported) report(*e, kDNSServiceBrowserReplyAddInstance);
  watchService(*e);
}

void CAvahiBrowse::gone(const Find& f) {
  auto it = _entries.find(f);
  if (it == _entries.end()) return;
  // Silent when the expiry of the SRV record has already told the removal.
  if (it->second->reported) report(*it->second, kDNSServiceBrowserReplyRemoveInstance);
  freeServiceWatch(*it->second);
  _entries.erase(it);
}

void CAvahiBrowse::stopAll() {
  for (auto& [f, e] : _entries) {
    freeServiceWatch(*e);
    // A new record browser reports the present records afresh, so the count must start at 0.
    e->srvRecords = 0;
    e->confirmed = false;
  }
}

void CAvahiBrowse::report(Entry& e, DNSServiceBrowserReplyResultType result) {
  e.reported = result == kDNSServiceBrowserReplyAddInstance;
  _replies.browseReply(result, e.find.name, _callerType, e.domain,
                       {e.find.interface, CAvahiForms::familyOf(e.find.protocol)});
}

void CAvahiBrowse::watchService(Entry& e) {
  if (e.srv || !_client) return;
  std::string name = CAvahiForms::fullName(e.find.name, _type, CAvahiForms::withoutDot(e.domain));
  // Without a usable full name the find rests on its browse record alone.
  if (name.empty()) return;
  e.srv = _session->makeObject([&](AvahiClient* c) {
    return avahi_record_browser_new(c, e.find.interface, e.find.protocol, name.c_str(),
                                    AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_SRV, AvahiLookupFlags(0),
                                    &CAvahiBrowse::serviceRecord, &e);
  });
  if (e.srv)
    e.retry.succeeded();
  else
    e.retry.failed(_session->lastError(), "the service record of " + e.find.name,
                   [this, &e] { watchService(e); });
}

void CAvahiBrowse::freeServiceWatch(Entry& e) {
  // The retry holds a reference to the entry, so it is cancelled even when no browser exists.
  e.retry.cancel();
  if (!e.srv) return;
  _session->objectFreed(avahi_record_browser_get_client(e.srv));
  avahi_record_browser_free(std::exchange(e.srv, nullptr));
}

// Counts the find's SRV records: the last one expiring removes the find; one coming back after
// that finds it again.
void CAvahiBrowse::serviceRecord(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol,
                                 AvahiBrowserEvent event, const char*, uint16_t, uint16_t,
                                 const void*, size_t, AvahiLookupResultFlags, void* userdata) {
  auto& e = *static_cast<Entry*>(userdata);
  if (event == AVAHI_BROWSER_NEW) {
    if (++e.srvRecords == 1 && !e.reported && e.confirmed)
      e.owner->report(e, kDNSServiceBrowserReplyAddInstance);
  } else if (event == AVAHI_BROWSER_REMOVE && e.srvRecords > 0) {
    // With two records the count goes 2, 1, 0, and only the last step reports the removal.
    if (--e.srvRecords == 0 && e.reported)
      e.owner->report(e, kDNSServiceBrowserReplyRemoveInstance);
  }
}

}  // namespace kavra
