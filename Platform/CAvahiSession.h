// The Avahi client of one run-loop thread (avahi-client takes no locks), the activities on it
// and their shared type browsers. Waits for the daemon when there is none, and makes every
// activity again when the daemon comes back after going away.
#pragma once

#include <avahi-client/client.h>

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

 private:
  void connect();
  void retryIn(CRunLoop::Clock::duration delay);
  static void stateChanged(AvahiClient* client, AvahiClientState state, void* userdata);
  void lost();
  void reconnect(AvahiClient* failed, bool disconnected);

  CAvahiRunLoopPoll _poll;
  AvahiClient* _client = nullptr;
  bool _running = false;
  std::vector<CAvahiActivity*> _activities;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<CAvahiTypeBrowser>> _typeBrowsers;
  CRunLoopTimerRef _retry;
};

}  // namespace kavra
