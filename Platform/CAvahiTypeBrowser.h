// The one Avahi service browser of a service type and domain on a session, shared by every
// browse and resolution of that type on the thread: the daemon sends each find of the type
// once, whatever the number of instances followed.
#pragma once

#include <avahi-client/lookup.h>

#include <compare>
#include <map>
#include <string>
#include <vector>

#include "Platform/CAvahiRetry.h"

namespace kavra {

class CAvahiTypeBrowser {
 public:
  // One instance on one interface and protocol.
  struct Find {
    AvahiIfIndex interface;
    AvahiProtocol protocol;
    std::string name;
    auto operator<=>(const Find&) const = default;
  };

  class Listener {
   public:
    virtual void found(const Find& find, const std::string& domain) = 0;
    virtual void gone(const Find& find) = 0;
    // The first "all for now" after a daemon restart: what was not found again is gone.
    virtual void settledAfterRestart() = 0;

   protected:
    ~Listener() = default;
  };

  CAvahiTypeBrowser(std::string type, std::string domain);  // Avahi's forms (no final dot)
  ~CAvahiTypeBrowser();
  CAvahiTypeBrowser(const CAvahiTypeBrowser&) = delete;
  CAvahiTypeBrowser& operator=(const CAvahiTypeBrowser&) = delete;

  // Tells `listener` of the finds of instance `name` ("" for every instance), at once of those
  // known already. remove() before the listener goes.
  void add(const std::string& name, Listener* listener);
  void remove(const std::string& name, Listener* listener);
  bool empty() const { return _listeners.empty(); }

  void connected(AvahiClient* client);
  void disconnected();

 private:
  static void browsed(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent,
                      const char* name, const char* type, const char* domain,
                      AvahiLookupResultFlags, void* userdata);
  std::vector<Listener*> listenersOf(const std::string& name) const;

  const std::string _type, _domain;
  std::multimap<std::string, Listener*> _listeners;
  std::map<Find, std::string> _finds;  // with their domains
  AvahiServiceBrowser* _browser = nullptr;
  CAvahiRetry _retry;  // of a browser the daemon left unanswered
  bool _restarted = false;
};

}  // namespace kavra
