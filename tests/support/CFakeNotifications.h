// Machine-local notifications inside one test process, for the transports that use them (the
// multicast force notifications, the local-notification records): posts are kept and queued,
// and reach the matching registrations when the test delivers the queue, as the dispatcher
// thread of the real notification center would deliver them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Advertising/CLocalNotifications.h"
#include "KavraSupport/CDistributedNotificationCenter.h"
#include "Ostrix/CException.h"

namespace kavra::test {

// Keeps the contract of the real center: a post passes the center's own checks or throws what
// the center throws (text that is not UTF-8, a NUL byte, a value that cannot be sent, a
// notification too large: CDistributedNotificationCenter::checkPostable), a registration made
// twice is kept once, and unregistering an observer waits for a callback of that observer
// running on another thread (not for one running on the calling thread), so tests meet the same
// failures and waits as the product.
class CFakeNotifications {
 public:
  struct Post {
    std::string name;
    std::string sender;
    std::optional<CFDictionary> userInfo;
  };

  // The one instance of the process; tests reset() it before and after use.
  // Never destroyed: a test's helper thread may still end a transport while the process exits.
  static CFakeNotifications& instance() {
    static CFakeNotifications* notifications = new CFakeNotifications;
    return *notifications;
  }
  // The three functions the transports take.
  static CLocalNotifications functions() {
    return {&send, &registerFor, &unregister, &registerForEvents};
  }

  // Tells every event registration that the bus connection was made again (as the real
  // center does after a daemon restart), on the calling thread.
  void reconnect() {
    std::vector<std::pair<void*, CFNotificationEventCallback>> targets;
    {
      std::lock_guard guard(_mutex);
      targets = _events;
    }
    for (const auto& [observer, callback] : targets) {
      if (hasEvents(observer)) callback(nullptr, observer, CNotificationEvent::kReconnected);
    }
  }

  // Makes the next `count` posts of the code under test fail (CParamException), as posts that
  // the medium refuses.
  void failPosts(std::size_t count) {
    std::lock_guard guard(_mutex);
    _failures = count;
  }

  // Queues a notification as if another process had posted it (not kept as posted), unchecked:
  // another process may speak to the bus without this library.
  void inject(const std::string& name, const std::string& sender, const CFDictionary* userInfo) {
    std::lock_guard guard(_mutex);
    _queue.push_back(make(name, sender, userInfo));
  }

  // Delivers every queued notification, including those posted while delivering, on the
  // calling thread, to the registrations whose name and sender match; then the end of the
  // batch to the observers that were called and have event registrations. Returns how many
  // callbacks ran.
  int deliver() {
    int calls = 0;
    std::vector<void*> called;
    for (;;) {
      Post post;
      std::vector<Registration> targets;
      if (queueEmpty()) {
        if (called.empty()) return calls;
        // The end of the batch; what its callbacks post makes a batch of its own.
        for (void* observer : std::exchange(called, {})) {
          if (CFNotificationEventCallback callback = eventsOf(observer))
            callback(nullptr, observer, CNotificationEvent::kBatchEnd);
        }
        continue;
      }
      {
        std::lock_guard guard(_mutex);
        if (_queue.empty()) continue;
        post = std::move(_queue.front());
        _queue.pop_front();
        for (const auto& r : _registrations)
          if (r.name == post.name && r.sender == post.sender) targets.push_back(r);
      }
      for (const auto& r : targets) {
        {
          std::lock_guard guard(_mutex);
          if (!isRegistered(r)) continue;  // unregistered by an earlier callback
          _running.push_back({r.observer, std::this_thread::get_id()});
          _changed.notify_all();
        }
        r.callback(nullptr, r.observer, ostrix::CSTR(post.name),
                   post.sender.empty() ? ostrix::CStringRef() : ostrix::CSTR(post.sender),
                   post.userInfo ? &*post.userInfo : nullptr);
        ++calls;
        if (std::find(called.begin(), called.end(), r.observer) == called.end())
          called.push_back(r.observer);
        std::lock_guard guard(_mutex);
        _running.erase(std::find(_running.begin(), _running.end(),
                                 Running{r.observer, std::this_thread::get_id()}));
        _changed.notify_all();
      }
    }
  }

  // What the code under test has posted since the last call, in order, and forgets it.
  std::vector<Post> takePosted() {
    std::lock_guard guard(_mutex);
    return std::exchange(_posted, {});
  }
  // Waits until the code under test has posted at least `count` notifications since the last
  // takePosted (a worker thread posts on its own); false after `timeout`.
  bool waitForPosted(std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock guard(_mutex);
    return _changed.wait_for(guard, timeout, [&] { return _posted.size() >= count; });
  }
  // Waits until a callback of `observer` is running (on a thread that delivers); false after
  // `timeout`.
  bool waitForCallback(const void* observer,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock guard(_mutex);
    return _changed.wait_for(guard, timeout, [&] { return runningFor(observer); });
  }

  // Waits until a thread is inside unregister(observer), waiting for a callback of `observer`
  // to end; false after `timeout`.
  bool waitForUnregistering(const void* observer,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock guard(_mutex);
    return _changed.wait_for(guard, timeout, [&] {
      return std::find(_unregistering.begin(), _unregistering.end(), observer) !=
             _unregistering.end();
    });
  }
  // Waits until no callback of `observer` is running; false after `timeout`.
  bool waitForCallbacksToEnd(const void* observer,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock guard(_mutex);
    return _changed.wait_for(guard, timeout, [&] { return !runningFor(observer); });
  }

  // How many registrations `observer` has (0 or 1: the same one made twice is kept once).
  std::size_t registrations(const void* observer) const {
    std::lock_guard guard(_mutex);
    return static_cast<std::size_t>(
        std::count_if(_registrations.begin(), _registrations.end(),
                      [&](const Registration& r) { return r.observer == observer; }));
  }
  bool isRegistered(const void* observer) const { return registrations(observer) > 0; }

  void reset() {
    std::lock_guard guard(_mutex);
    _queue.clear();
    _posted.clear();
    _registrations.clear();
    _events.clear();
    _failures = 0;
  }

 private:
  struct Registration {
    void* observer;
    CFNotificationCallback callback;
    std::string name;
    std::string sender;
    bool operator==(const Registration&) const = default;
  };
  struct Running {
    const void* observer;
    std::thread::id thread;
    bool operator==(const Running&) const = default;
  };

  static std::string text(const ostrix::CStringRef& s) {
    return s ? s->getStringRef() : std::string();
  }
  static Post make(const std::string& name, const std::string& sender,
                   const CFDictionary* userInfo) {
    Post post{name, sender, std::nullopt};
    if (userInfo) post.userInfo = *userInfo;
    return post;
  }
  static void send(const ostrix::CStringRef& name, const ostrix::CStringRef& sender,
                   const CFDictionary* userInfo) {
    CDistributedNotificationCenter::checkPostable(name, sender, userInfo);
    auto& self = instance();
    std::lock_guard guard(self._mutex);
    if (self._failures > 0) {
      --self._failures;
      throw ostrix::CParamException("sendNotification: refused by the test");
    }
    self._posted.push_back(make(text(name), text(sender), userInfo));
    self._queue.push_back(make(text(name), text(sender), userInfo));
    self._changed.notify_all();
  }
  static void registerFor(void* observer, CFNotificationCallback callback,
                          const ostrix::CStringRef& name, const ostrix::CStringRef& sender) {
    auto& self = instance();
    std::lock_guard guard(self._mutex);
    const Registration r{observer, callback, text(name), text(sender)};
    if (std::find(self._registrations.begin(), self._registrations.end(), r) ==
        self._registrations.end())
      self._registrations.push_back(r);
  }
  static void registerForEvents(void* observer, CFNotificationEventCallback callback) {
    auto& self = instance();
    std::lock_guard guard(self._mutex);
    std::erase_if(self._events, [&](const auto& e) { return e.first == observer; });
    self._events.emplace_back(observer, callback);
  }
  bool queueEmpty() const {
    std::lock_guard guard(_mutex);
    return _queue.empty();
  }
  CFNotificationEventCallback eventsOf(const void* observer) const {
    std::lock_guard guard(_mutex);
    for (const auto& [o, callback] : _events)
      if (o == observer) return callback;
    return nullptr;
  }
  bool hasEvents(const void* observer) const { return eventsOf(observer) != nullptr; }

  static void unregister(void* observer) {
    auto& self = instance();
    std::unique_lock guard(self._mutex);
    std::erase_if(self._registrations, [&](const Registration& r) { return r.observer == observer; });
    std::erase_if(self._events, [&](const auto& e) { return e.first == observer; });
    self._unregistering.push_back(observer);
    self._changed.notify_all();
    self._changed.wait(guard, [&] {
      return std::none_of(self._running.begin(), self._running.end(), [&](const Running& r) {
        return r.observer == observer && r.thread != std::this_thread::get_id();
      });
    });
    self._unregistering.erase(
        std::find(self._unregistering.begin(), self._unregistering.end(), observer));
  }

  bool isRegistered(const Registration& wanted) const {
    return std::find(_registrations.begin(), _registrations.end(), wanted) != _registrations.end();
  }
  bool runningFor(const void* observer) const {
    return std::any_of(_running.begin(), _running.end(),
                       [&](const Running& r) { return r.observer == observer; });
  }

  mutable std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<Post> _queue;
  std::vector<Post> _posted;
  std::vector<Registration> _registrations;
  std::vector<Running> _running;
  std::vector<const void*> _unregistering;
  std::size_t _failures = 0;
  std::vector<std::pair<void*, CFNotificationEventCallback>> _events;
};

}  // namespace kavra::test
