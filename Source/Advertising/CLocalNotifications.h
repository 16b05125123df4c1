// The machine-local notifications through which the advertisers and receivers of one machine
// prompt each other (and through which the local-notification transport carries its records):
// the support library's functions, or in-process ones in tests.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#include "KavraSupport/CCondition.h"
#include "KavraSupport/CDistributedNotificationCenter.h"
#include "KavraSupport/CFDictionary.h"
#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

// Functions with the contracts of sendNotification, registerForNotification,
// unregisterForNotifications and registerForNotificationEvents: after `unregister(observer)`
// returns, no callback for that observer runs (unless it is called from inside one). Without
// `registerForEvents` (null), there are no batch ends and no reconnections to hear of.
struct KAVRA_EXPORT CLocalNotifications {
  void (*send)(const ostrix::CStringRef& name, const ostrix::CStringRef& sender,
               const CFDictionary* userInfo);
  void (*registerFor)(void* observer, CFNotificationCallback callback,
                      const ostrix::CStringRef& name, const ostrix::CStringRef& sender);
  void (*unregister)(void* observer);
  void (*registerForEvents)(void* observer, CFNotificationEventCallback callback) = nullptr;

  // The process's distributed notifications (D-Bus, see CDistributedNotificationCenter).
  static CLocalNotifications distributed() noexcept {
    return CLocalNotifications{&sendNotification, &registerForNotification,
                               &unregisterForNotifications, &registerForNotificationEvents};
  }
};

// An advertiser's or receiver's one registration: `callback` for the notification `name` from
// `sender`, with the advertiser or receiver as observer. Made at most once however often it is
// begun, ended at most once however often it is ended. Any thread.
class KAVRA_EXPORT CLocalRegistration {
 public:
  // `events`, when given, hears the center's events (batch ends, reconnections) while
  // registered, where the notification functions have them.
  CLocalRegistration(const CLocalNotifications& notifications, void* observer,
                     CFNotificationCallback callback, ostrix::CStringRef name,
                     ostrix::CStringRef sender,
                     CFNotificationEventCallback events = nullptr) noexcept
      : _notifications(notifications),
        _observer(observer),
        _callback(callback),
        _events(_notifications.registerForEvents ? events : nullptr),
        _name(std::move(name)),
        _sender(std::move(sender)) {}
  // Whether the events callback is heard (the notification functions have events).
  bool hearsEvents() const noexcept { return _events != nullptr; }
  // Ends the registration; the observer may then be freed.
  ~CLocalRegistration() { end(); }
  CLocalRegistration(const CLocalRegistration&) = delete;
  CLocalRegistration& operator=(const CLocalRegistration&) = delete;

  // Registers, unless registered. During an end() on another thread, leaves the registering to
  // that end(), which registers again once it is over. Throws what the registration function
  // throws.
  void begin() {
    std::lock_guard guard(_mutex);
    if (_ending > 0) {
      _wanted = true;
      return;
    }
    if (_registered) return;
    registerAll();
  }

  // Ends the registration: when this returns, no callback runs or will run (unless this is
  // called from inside one, or a begin() came meanwhile). Never throws. No lock of this object
  // is held while it waits for a callback in progress, so that callback may begin() again.
  void end() noexcept {
    std::unique_lock guard(_mutex);
    _ended.wait(guard, [this] { return _ending == 0; });
    _wanted = false;
    if (!_registered) return;
    _registered = false;
    ++_ending;
    guard.unlock();
    try {
      _notifications.unregister(_observer);
    } catch (...) {
    }
    guard.lock();
    --_ending;
    if (std::exchange(_wanted, false)) {
      try {
        registerAll();
      } catch (...) {
      }
    }
    _ended.notify_all();
  }

  // end(), unless the calling thread holds `flag`. Ending waits for a callback in progress, and
  // the owner's callbacks take its flag's lock: a thread that holds it (a pass, or a listener
  // called during one) would wait for a callback that waits for it. The registration then
  // stays until the next end(), and the callbacks find the flag 0 and do nothing.
  void endUnlessHolding(CCondition& flag) noexcept {
    if (!flag.conditionalMutex().isLockedByCurrentThread()) end();
  }

  bool registered() const {
    std::lock_guard guard(_mutex);
    return _registered;
  }

 private:
  void registerAll() {
    if (_events) _notifications.registerForEvents(_observer, _events);
    _notifications.registerFor(_observer, _callback, _name, _sender);
    _registered = true;
  }

  const CLocalNotifications _notifications;
  void* const _observer;
  const CFNotificationCallback _callback;
  const CFNotificationEventCallback _events;
  const ostrix::CStringRef _name;
  const ostrix::CStringRef _sender;
  mutable std::mutex _mutex;
  std::condition_variable _ended;
  bool _registered = false;
  int _ending = 0;       // end() calls waiting for the unregistration
  bool _wanted = false;  // a begin() came during an end()
};

}  // namespace kavra
