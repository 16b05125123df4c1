/*
 * Fans the events of one Avahi service browser out to listeners keyed by instance name, the empty
 * name standing for every instance. _finds mirrors what the daemon has reported, so a listener
 * added late hears of it at once. disconnected() frees the browser and empties _finds without
 * calling gone(); the first ALL_FOR_NOW after that lets the listeners settle what did not come
 * back.
 */
#include "Platform/CAvahiTypeBrowser.h"

#include <algorithm>
#include <utility>

#include "Platform/CAvahiForms.h"

namespace kavra {

CAvahiTypeBrowser::CAvahiTypeBrowser(std::string type, std::string domain)
    : _type(std::move(type)), _domain(std::move(domain)) {}

CAvahiTypeBrowser::~CAvahiTypeBrowser() { disconnected(); }

void CAvahiTypeBrowser::add(const std::string& name, Listener* listener) {
  _listeners.emplace(name, listener);
  for (const auto& [find, domain] : _finds)
    if (name.empty() || find.name == name) listener->found(find, domain);
}

void CAvahiTypeBrowser::remove(const std::string& name, Listener* listener) {
  // A listener may stand under several names, or twice under one: each call takes out a single
  // entry.
  auto [begin, end] = _listeners.equal_range(name);
  for (auto it = begin; it != end; ++it)
    if (it->second == listener) {
      _listeners.erase(it);
      return;
    }
}

void CAvahiTypeBrowser::connected(AvahiClient* client) {
  if (_browser) return;
  _browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, _type.c_str(),
                                       CAvahiForms::orNull(_domain), AvahiLookupFlags(0),
                                       &CAvahiTypeBrowser::browsed, this);
  if (_browser)
    _retry.succeeded();
  else
    _retry.failed(avahi_client_errno(client), "the browser of DNS-SD type " + _type,
                  [this, client] { connected(client); });
}

// What was found stays with the listeners until the restart has settled.
void CAvahiTypeBrowser::disconnected() {
  // Comes before the early return because a retry is due just when there is no browser, and it
  // holds the client that is being left.
  _retry.cancel();
  if (!_browser) return;
  avahi_service_browser_free(std::exchange(_browser, nullptr));
  _finds.clear();
  _restarted = true;
}

std::vector<CAvahiTypeBrowser::Listener*> CAvahiTypeBrowser::listenersOf(const std::string& name) const {
  std::vector<Listener*> result;
  for (auto key : {std::string(), name}) {
    auto [begin, end] = _listeners.equal_range(key);
    for (auto it = begin; it != end; ++it) result.push_back(it->second);
    // The first round already took the empty name's listeners; a second would list them twice.
    if (name.empty()) break;
  }
  return result;
}

void CAvahiTypeBrowser::browsed(AvahiServiceBrowser*, AvahiIfIndex interface,
                                AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                                const char*, const char* domain, AvahiLookupResultFlags,
                                void* userdata) {
  auto* self = static_cast<CAvahiTypeBrowser*>(userdata);
  if (event == AVAHI_BROWSER_NEW || event == AVAHI_BROWSER_REMOVE) {
    Find find{interface, protocol, name ? name : ""};
    if (event == AVAHI_BROWSER_NEW) {
      std::string& known = self->_finds[find];
      known = domain ? domain : "";
      for (Listener* l : self->listenersOf(find.name)) l->found(find, known);
    } else if (self->_finds.erase(find)) {
      // Reached only if the find was known, so a removal of an unknown one is told to nobody.
      for (Listener* l : self->listenersOf(find.name)) l->gone(find);
    }
  } else if (event == AVAHI_BROWSER_ALL_FOR_NOW && std::exchange(self->_restarted, false)) {
    // Copied first, so that a listener removing itself during the call does not invalidate the
    // iteration over _listeners.
    std::vector<Listener*> all;
    for (const auto& [key, l] : self->_listeners) all.push_back(l);
    for (Listener* l : all) l->settledAfterRestart();
  }
}

}  // namespace kavra
