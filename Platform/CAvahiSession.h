// The Avahi clients of one run-loop thread (avahi-client takes no locks), the activities on them
// and their shared type browsers. Waits for the daemon when there is none, and makes every
// activity again when the daemon comes back after going away. avahi-daemon lets one client hold
// at most objects-per-client-max objects (1,024 by default) and a receiver spends a few per
// instance, so the activities' objects are spread over as many clients as they need.
#pragma once

#include <avahi-client/client.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/CAvahiRunLoopPoll.h"
#include "Platform/CAvahiTypeBrowser.h"

namespace kavra {

class CAvahiActivity;

// Used on its thread only. Kept by that thread and by the activities made on it.
class CAvahiSession : public std::enable_shared_from_this<CAvahiSession> {
 public:
  // The calling thread's session, made and connecting on first use.
  static std::shared_ptr<CAvahiSession> current();

  CAvahiSession();
  ~CAvahiSession();
  CAvahiSession(const CAvahiSession&) = delete;
  CAvahiSession& operator=(const CAvahiSession&) = delete;

  // An activity takes part from add() to remove(); add() connects it at once if the daemon
  // runs.
  void add(CAvahiActivity* activity);
  void remove(CAvahiActivity* activity);

  // The shared browser of `type` in `domain` (Avahi's forms); a listener added to it stays
  // until it removes itself, then release() lets the browser go when nobody listens.
  CAvahiTypeBrowser& typeBrowser(const std::string& type, const std::string& domain);
  void release(const std::string& type, const std::string& domain);

  // Makes one Avahi object with `make` on a client that has room for it, opening another client
  // when every one is full (or the daemon said it is: AVAHI_ERR_TOO_MANY_OBJECTS). Null when the
  // daemon refuses it (lastError(); the caller's CAvahiRetry decides whether that is final).
  // Only while the daemon runs.
  template <class Make>
  auto makeObject(Make make) -> decltype(make(nullptr)) {
    return static_cast<decltype(make(nullptr))>(
        makeObjectOn([&](AvahiClient* c) -> void* { return make(c); }));
  }
  // Before an object that makeObject made is freed; `client` is the object's own client.
  void objectFreed(AvahiClient* client);
  // The Avahi error of the last makeObject that failed.
  int lastError() const { return _lastError; }

  // What one client is given at most: the daemon's default bound, less room for type browsers.
  static constexpr int kObjectsPerClient = 1000;

 private:
  void connect();
  void retryIn(CRunLoop::Clock::duration delay);
  static void stateChanged(AvahiClient* client, AvahiClientState state, void* userdata);
  void lost();
  void reconnect(AvahiClient* failed, bool disconnected);
  void run();
  static void extraStateChanged(AvahiClient* client, AvahiClientState state, void* userdata);
  void* makeObjectOn(const std::function<void*(AvahiClient*)>& make);
  AvahiClient* clientWithRoom();
  void freeExtras();

  struct Load {
    int objects = 0;
    int room = kObjectsPerClient;
  };

  CAvahiRunLoopPoll _poll;
  AvahiClient* _client = nullptr;
  std::vector<AvahiClient*> _extras;  // further clients, while the main one runs
  std::map<AvahiClient*, Load> _loads;
  int _lastError = 0;
  bool _running = false;
  std::vector<CAvahiActivity*> _activities;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<CAvahiTypeBrowser>> _typeBrowsers;
  CRunLoopTimerRef _retry;
};

}  // namespace kavra
