// What browses and resolutions on avahi-daemon share: they follow the finds of their session's
// shared browser of the type, and after a daemon restart report gone, once, what was known
// before and is not found again when that browser has settled.
#pragma once

#include <string>
#include <vector>

#include "Platform/CAvahiActivity.h"
#include "Platform/CAvahiTypeBrowser.h"

namespace kavra {

class CAvahiTypeWatch : public CAvahiActivity, protected CAvahiTypeBrowser::Listener {
 public:
  using Find = CAvahiTypeBrowser::Find;

  // `type` and `domain` as the interface writes them; `name` "" for every instance.
  CAvahiTypeWatch(std::shared_ptr<CAvahiSession> session, IDNSServiceReplies& replies,
                  std::string type, std::string domain, std::string name);
  ~CAvahiTypeWatch() override;

  // Follows the shared browser; what it knows already is reported at once. After the session
  // has added the activity.
  void start();

  void connected(AvahiClient* client) override { _client = client; }
  void disconnected() override;

 protected:
  // Daemon gone: free every Avahi object, keep what is known, marked unconfirmed.
  virtual void stopAll() = 0;
  // What was known before a restart and is not found again yet.
  virtual std::vector<Find> unconfirmed() const = 0;
  void settledAfterRestart() override;

  template <class Finds>
  static std::vector<Find> unconfirmedOf(const Finds& finds) {
    std::vector<Find> stale;
    for (const auto& [f, entry] : finds)
      if (!entry->confirmed) stale.push_back(f);
    return stale;
  }

  AvahiClient* _client = nullptr;
  const std::string _callerType, _type, _domain, _name;

 private:
  bool _started = false;
};

}  // namespace kavra
