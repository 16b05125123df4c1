/*
 * Resolves one instance separately for the interfaces and protocols where it is found. follow()
 * opens a service resolver for the address and port and a browser on the TXT record for the text;
 * their callbacks share the entry's txtRecords and resolved flag. Text arriving before the address
 * is held until resolvedReply() can send both, and later changes go out from textRecord().
 * stopAll() drops the Avahi objects but keeps the entries and what they have told, while gone()
 * ends an entry for good.
 */
#include "Platform/CAvahiResolve.h"

#include <avahi-common/defs.h>

#include <algorithm>
#include <utility>

#include "Platform/CAvahiForms.h"
#include "Platform/CAvahiSession.h"

namespace kavra {

CAvahiResolve::CAvahiResolve(std::shared_ptr<CAvahiSession> session, IDNSServiceReplies& replies,
                             std::string name, std::string type, std::string domain)
    : CAvahiTypeWatch(std::move(session), replies, std::move(type), std::move(domain),
                      std::move(name)) {}

CAvahiResolve::~CAvahiResolve() { stopAll(); }

// The name is left out, since one resolution concerns a single instance.
DNSServiceFindKey CAvahiResolve::Entry::key() const {
  return {find.interface, CAvahiForms::familyOf(find.protocol)};
}

void CAvahiResolve::found(const Find& f, const std::string& domain) {
  auto& e = _entries[f];
  if (!e) {
    e = std::make_unique<Entry>();
    e->owner = this;
    e->find = f;
    e->domain = domain;
  }
  e->confirmed = true;
  // For a known entry this makes only what is missing.
  follow(*e);
}

void CAvahiResolve::gone(const Find& f) {
  auto it = _entries.find(f);
  if (it == _entries.end()) return;
  stop(*it->second);
  // A find that was only pending ends without a reply.
  if (it->second->resolved) _replies.resolveLost(it->second->key());
  _entries.erase(it);
}

void CAvahiResolve::stopAll() {
  for (auto& [f, e] : _entries) {
    stop(*e);
    e->confirmed = false;
  }
}

// Also the retry's own step, so it can run several times for one entry: if the resolver was made
// but the record browser failed, the next run makes only the browser. Until an address has come,
// each run tells the find as pending again.
void CAvahiResolve::follow(Entry& e) {
  if (!_client) return;
  if (!e.resolved) _replies.resolvePending(e.key());
  if (!e.resolver)
    e.resolver = _session->makeObject([&](AvahiClient* c) {
      // The protocol is given twice, for the query and for the wanted address, so an IPv6 find
      // yields an IPv6 address that matches its key().
      return avahi_service_resolver_new(c, e.find.interface, e.find.protocol, _name.c_str(),
                                        _type.c_str(), e.domain.c_str(), e.find.protocol,
                                        AvahiLookupFlags(0), &CAvahiResolve::resolvedReply, &e);
    });
  // Not after a call the daemon did not answer: the next one would wait as long.
  const std::string name = CAvahiForms::fullName(_name, _type, e.domain);
  if (e.resolver && !e.txt && !name.empty())
    e.txt = _session->makeObject([&](AvahiClient* c) {
      return avahi_record_browser_new(c, e.find.interface, e.find.protocol, name.c_str(),
                                      AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_TXT, AvahiLookupFlags(0),
                                      &CAvahiResolve::textRecord, &e);
    });
  // A name that does not fit counts as success, because trying again would not shorten it; the
  // text then comes from the resolver alone.
  if (e.resolver && (e.txt || name.empty()))
    e.retry.succeeded();
  else
    e.retry.failed(_session->lastError(), "the resolution of " + _name, [this, &e] { follow(e); });
}

void CAvahiResolve::stop(Entry& e) {
  CAvahiSession& session = *e.owner->_session;
  e.retry.cancel();
  if (e.resolver) {
    session.objectFreed(avahi_service_resolver_get_client(e.resolver));
    avahi_service_resolver_free(std::exchange(e.resolver, nullptr));
  }
  if (e.txt) {
    session.objectFreed(avahi_record_browser_get_client(e.txt));
    avahi_record_browser_free(std::exchange(e.txt, nullptr));
  }
  // Records of the freed browser may be outdated; while the list is empty, resolvedReply() uses
  // the resolver's own text.
  e.txtRecords.clear();
}

void CAvahiResolve::resolvedReply(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol,
                                  AvahiResolverEvent event, const char*, const char*,
                                  const char*, const char*, const AvahiAddress* address,
                                  uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                                  void* userdata) {
  if (event != AVAHI_RESOLVER_FOUND || !address) return;  // a failure: the browser decides
  auto& e = *static_cast<Entry*>(userdata);
  sockaddr_storage where = CAvahiForms::socketAddress(*address, port, interface);
  e.resolved = true;
  // The record browser's newest record is more recent than what the resolver holds.
  DNSTextStrings text = e.txtRecords.empty()
                            ? CAvahiForms::textOf(txt)
                            : CAvahiForms::textOf(e.txtRecords.back().data(), e.txtRecords.back().size());
  // The address lies in a local variable, so the pointer is good only during this call.
  e.owner->_replies.resolveFound(e.key(), reinterpret_cast<sockaddr*>(&where), text);
}

void CAvahiResolve::textRecord(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol,
                               AvahiBrowserEvent event, const char*, uint16_t, uint16_t,
                               const void* rdata, size_t size, AvahiLookupResultFlags,
                               void* userdata) {
  auto& e = *static_cast<Entry*>(userdata);
  if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
  std::string record(static_cast<const char*>(rdata), size);
  std::string before = e.txtRecords.empty() ? std::string() : e.txtRecords.back();
  // Erasing first moves a record that is announced again to the end instead of listing it twice.
  std::erase(e.txtRecords, record);
  if (event == AVAHI_BROWSER_NEW) e.txtRecords.push_back(record);
  // Only a change of the newest record is told. With A present, a new B gives A, B and sends B;
  // the removal of A then leaves B newest and sends nothing. Had B been removed instead, A would
  // be sent again. When the last record goes, the text told before stands.
  if (e.txtRecords.empty() || e.txtRecords.back() == before || !e.resolved) return;
  e.owner->_replies.resolveText(
      e.key(), CAvahiForms::textOf(e.txtRecords.back().data(), e.txtRecords.back().size()));
}

}  // namespace kavra
