#include "Platform/CAvahiSession.h"

#include <avahi-common/error.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "Platform/CAvahiActivity.h"

namespace kavra {

namespace {

std::atomic<bool> gSaidWaiting{false};

void sayWaiting() {
  if (!gSaidWaiting.exchange(true))
    std::fprintf(stderr,
                 "kavra: avahi-daemon is not running; DNS-SD registrations and browsers wait for it\n");
}

}  // namespace

CAvahiActivity::CAvahiActivity(std::shared_ptr<CAvahiSession> session, IDNSServiceReplies& replies)
    : _session(std::move(session)), _replies(replies) {}

CAvahiActivity::~CAvahiActivity() { _session->remove(this); }

std::shared_ptr<CAvahiSession> CAvahiSession::current() {
  thread_local std::shared_ptr<CAvahiSession> session;
  if (!session) {
    session = std::make_shared<CAvahiSession>();
    session->connect();
  }
  return session;
}

CAvahiSession::CAvahiSession() : _poll(CRunLoop::current()) {}

CAvahiSession::~CAvahiSession() {
  if (_retry) _retry->invalidate();
  _typeBrowsers.clear();  // their browsers belong to the client
  if (_client) avahi_client_free(_client);
}

void CAvahiSession::add(CAvahiActivity* activity) {
  _activities.push_back(activity);
  if (_running) activity->connected(_client);
}

void CAvahiSession::remove(CAvahiActivity* activity) { std::erase(_activities, activity); }

CAvahiTypeBrowser& CAvahiSession::typeBrowser(const std::string& type, const std::string& domain) {
  auto& browser = _typeBrowsers[{type, domain}];
  if (!browser) {
    browser = std::make_unique<CAvahiTypeBrowser>(type, domain);
    if (_running) browser->connected(_client);
  }
  return *browser;
}

void CAvahiSession::release(const std::string& type, const std::string& domain) {
  auto it = _typeBrowsers.find({type, domain});
  if (it != _typeBrowsers.end() && it->second->empty()) _typeBrowsers.erase(it);
}

// Waits for the daemon when it is not there (NO_FAIL); only a missing bus fails here, and then
// the session tries again every second.
void CAvahiSession::connect() {
  int error = 0;
  AvahiClient* client = avahi_client_new(_poll.poll(), AVAHI_CLIENT_NO_FAIL,
                                         &CAvahiSession::stateChanged, this, &error);
  _client = client;  // null when it failed, whatever the callback saw meanwhile
  if (client) return;
  sayWaiting();
  retryIn(std::chrono::seconds(1));
}

void CAvahiSession::retryIn(CRunLoop::Clock::duration delay) {
  std::weak_ptr<CAvahiSession> self = weak_from_this();
  _retry = _poll.loop()->addTimer(delay, [self] {
    if (auto s = self.lock()) s->connect();
  });
}

void CAvahiSession::stateChanged(AvahiClient* client, AvahiClientState state, void* userdata) {
  auto* self = static_cast<CAvahiSession*>(userdata);
  self->_client = client;  // also during avahi_client_new, before it returns
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      if (self->_running) return;
      self->_running = true;
      for (auto& [key, browser] : self->_typeBrowsers) browser->connected(client);
      for (CAvahiActivity* a : std::vector(self->_activities)) a->connected(client);
      return;
    case AVAHI_CLIENT_CONNECTING:
      sayWaiting();
      [[fallthrough]];
    case AVAHI_CLIENT_S_REGISTERING:  // the host is renaming itself: publish again afterwards
    case AVAHI_CLIENT_S_COLLISION:
      self->lost();
      return;
    case AVAHI_CLIENT_FAILURE:
      self->lost();
      self->reconnect(client, avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED);
      return;
  }
}

void CAvahiSession::lost() {
  if (!_running) return;
  _running = false;
  for (CAvahiActivity* a : std::vector(_activities)) a->disconnected();
  for (auto& [key, browser] : _typeBrowsers) browser->disconnected();
}

// The daemon went away: the client is dead for good, so a new one waits for the daemon to come
// back. Not from inside the client's own callback. A client that fails inside avahi_client_new
// is freed by it (and connect() retries).
void CAvahiSession::reconnect(AvahiClient* failed, bool disconnected) {
  std::weak_ptr<CAvahiSession> self = weak_from_this();
  _poll.loop()->post([self, failed, disconnected] {
    auto s = self.lock();
    if (!s || !s->_client || s->_client != failed) return;
    avahi_client_free(std::exchange(s->_client, nullptr));
    if (disconnected)
      s->connect();
    else
      s->retryIn(std::chrono::seconds(1));  // another failure: do not spin
  });
}

}  // namespace kavra
