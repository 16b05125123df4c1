/*
 * Ties an activity to its session's shared type browser: start() registers it under its instance
 * name, finds then reach the derived class directly, and destruction unregisters it.
 */
#include "Platform/CAvahiTypeWatch.h"

#include "Platform/CAvahiForms.h"
#include "Platform/CAvahiSession.h"

namespace kavra {

CAvahiTypeWatch::CAvahiTypeWatch(std::shared_ptr<CAvahiSession> session,
                                 IDNSServiceReplies& replies, std::string type,
                                 std::string domain, std::string name)
    : CAvahiActivity(std::move(session), replies), _callerType(std::move(type)),
      _type(CAvahiForms::withoutDot(_callerType)), _domain(CAvahiForms::withoutDot(domain)),
      _name(std::move(name)) {}

CAvahiTypeWatch::~CAvahiTypeWatch() {
  if (!_started) return;
  // remove() must precede release(), which drops the browser only once it has no listeners.
  _session->typeBrowser(_type, _domain).remove(_name, this);
  _session->release(_type, _domain);
}

void CAvahiTypeWatch::start() {
  _started = true;
  _session->typeBrowser(_type, _domain).add(_name, this);
}

void CAvahiTypeWatch::disconnected() {
  _client = nullptr;
  stopAll();
}

void CAvahiTypeWatch::settledAfterRestart() {
  // unconfirmed() returns a copy, so gone() may erase entries during the loop.
  for (const Find& f : unconfirmed()) gone(f);  // vanished during the outage
}

}  // namespace kavra
