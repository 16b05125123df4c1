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

// A client that could not be made at all: no system bus, or a daemon too busy to answer within
// the bus's timeout. Saying "not running" would send whoever reads it to the wrong place.
void sayUnreachable(int error) {
  if (!gSaidWaiting.exchange(true))
    std::fprintf(stderr,
                 "kavra: cannot reach avahi-daemon (%s); DNS-SD registrations and browsers wait "
                 "for it, trying again every second\n",
                 avahi_strerror(error));
}

std::atomic<bool> gSaidFull{false};

void sayFull() {
  if (!gSaidFull.exchange(true))
    std::fprintf(stderr,
                 "kavra: avahi-daemon's objects-per-client-max is lower than %d; DNS-SD activities "
                 "spread over more clients\n",
                 CAvahiSession::kObjectsPerClient);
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
  freeExtras();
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
  sayUnreachable(error);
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
      self->run();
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

void CAvahiSession::run() {
  if (_running) return;
  _running = true;
  for (auto& [key, browser] : _typeBrowsers) browser->connected(_client);
  for (CAvahiActivity* a : std::vector(_activities)) a->connected(_client);
}

// Another client of the session failed: its objects are gone, so every activity starts again.
void CAvahiSession::extraStateChanged(AvahiClient*, AvahiClientState state, void* userdata) {
  if (state == AVAHI_CLIENT_FAILURE) static_cast<CAvahiSession*>(userdata)->lost();
}

// Every activity frees its objects; the further clients go afterwards, outside the callback that
// told of the loss, and when only one of them failed every activity starts again on the main
// client, which still runs.
void CAvahiSession::lost() {
  if (!_running) return;
  _running = false;
  for (CAvahiActivity* a : std::vector(_activities)) a->disconnected();
  for (auto& [key, browser] : _typeBrowsers) browser->disconnected();
  std::weak_ptr<CAvahiSession> self = weak_from_this();
  _poll.loop()->post([self] {
    auto s = self.lock();
    if (!s || s->_running) return;
    s->freeExtras();
    if (s->_client && avahi_client_get_state(s->_client) == AVAHI_CLIENT_S_RUNNING) s->run();
  });
}

void CAvahiSession::freeExtras() {
  for (AvahiClient* c : std::exchange(_extras, {})) {
    _loads.erase(c);
    avahi_client_free(c);
  }
}

AvahiClient* CAvahiSession::clientWithRoom() {
  if (!_running || !_client) return nullptr;
  Load& main = _loads[_client];
  if (main.objects < main.room) return _client;
  for (AvahiClient* c : _extras)
    if (_loads[c].objects < _loads[c].room) return c;
  int error = 0;
  AvahiClient* extra = avahi_client_new(_poll.poll(), AvahiClientFlags(0),
                                        &CAvahiSession::extraStateChanged, this, &error);
  if (!extra) {
    _lastError = error;
    return nullptr;
  }
  _extras.push_back(extra);
  return extra;
}

void* CAvahiSession::makeObjectOn(const std::function<void*(AvahiClient*)>& make) {
  // A client that the daemon calls full takes nothing more; a few new ones are tried.
  for (int attempt = 0; attempt < 3; ++attempt) {
    AvahiClient* client = clientWithRoom();
    if (!client) break;
    if (void* object = make(client)) {
      ++_loads[client].objects;
      return object;
    }
    _lastError = avahi_client_errno(client);
    if (_lastError != AVAHI_ERR_TOO_MANY_OBJECTS) break;
    sayFull();
    _loads[client].room = _loads[client].objects;
  }
  return nullptr;
}

void CAvahiSession::objectFreed(AvahiClient* client) {
  auto it = _loads.find(client);
  if (it != _loads.end() && it->second.objects > 0) --it->second.objects;
}

// The daemon went away: the client is dead for good, so a new one waits for the daemon to come
// back. Not from inside the client's own callback. A client that fails inside avahi_client_new
// is freed by it (and connect() retries).
void CAvahiSession::reconnect(AvahiClient* failed, bool disconnected) {
  std::weak_ptr<CAvahiSession> self = weak_from_this();
  _poll.loop()->post([self, failed, disconnected] {
    auto s = self.lock();
    if (!s || !s->_client || s->_client != failed) return;
    s->freeExtras();
    s->_loads.erase(failed);
    avahi_client_free(std::exchange(s->_client, nullptr));
    if (disconnected)
      s->connect();
    else
      s->retryIn(std::chrono::seconds(1));  // another failure: do not spin
  });
}

}  // namespace kavra
