// Test doubles for the multicast transport: an in-memory network that carries datagrams from
// senders to sources, and in-process local notifications delivered when the test pumps them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Advertising/Multicast/CLocalNotifications.h"
#include "Advertising/Multicast/IDatagramSender.h"
#include "Advertising/Multicast/IDatagramSource.h"
#include "Ostrix/CException.h"

namespace kavra::test {

// A queue of datagrams; receive() takes the oldest and cuts it to the reader's capacity.
class CFakeDatagramSource final : public IDatagramSource {
 public:
  long receive(ostrix::CBuffer& buffer, std::size_t length) override {
    std::lock_guard guard(_mutex);
    if (_queue.empty()) return 0;
    const std::string datagram = std::move(_queue.front());
    _queue.pop_front();
    const std::size_t copied = std::min({length, buffer.getSize(), datagram.size()});
    std::memcpy(buffer.getData(), datagram.data(), copied);
    return static_cast<long>(copied);
  }
  void push(std::string datagram) {
    std::lock_guard guard(_mutex);
    _queue.push_back(std::move(datagram));
  }
  std::size_t waiting() const {
    std::lock_guard guard(_mutex);
    return _queue.size();
  }

 private:
  mutable std::mutex _mutex;
  std::deque<std::string> _queue;
};

// Records what an advertiser sends and hands every datagram to the sources joined to it.
class CFakeDatagramSender final : public IDatagramSender {
 public:
  void send(const void* bytes, std::size_t length) override {
    std::vector<ostrix::TSharedRef<CFakeDatagramSource>> sources;
    {
      std::lock_guard guard(_mutex);
      if (_failing) throw ostrix::CParamException("send: network is unreachable");
      _sent.emplace_back(static_cast<const char*>(bytes), length);
      sources = _sources;
    }
    _changed.notify_all();
    for (auto& source : sources) source->push(std::string(static_cast<const char*>(bytes), length));
  }
  void setTTL(int timeToLive) override {
    std::lock_guard guard(_mutex);
    _ttl = timeToLive;
  }

  void join(const ostrix::TSharedRef<CFakeDatagramSource>& source) {
    std::lock_guard guard(_mutex);
    _sources.push_back(source);
  }
  void setFailing(bool failing) {
    std::lock_guard guard(_mutex);
    _failing = failing;
  }
  int ttl() const {
    std::lock_guard guard(_mutex);
    return _ttl;
  }
  // Everything sent so far, and forgets it.
  std::vector<std::string> take() {
    std::lock_guard guard(_mutex);
    return std::exchange(_sent, {});
  }
  // Waits until at least `count` datagrams are waiting to be taken (bounded, for datagrams a
  // worker thread sends); returns whether they came.
  bool waitFor(std::size_t count) {
    std::unique_lock guard(_mutex);
    return _changed.wait_for(guard, std::chrono::seconds(20),
                             [&] { return _sent.size() >= count; });
  }

 private:
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<std::string> _sent;
  std::vector<ostrix::TSharedRef<CFakeDatagramSource>> _sources;
  int _ttl = -1;
  bool _failing = false;
};

// Machine-local notifications inside this process: posts queue up and reach the matching
// registrations when the test calls deliver(), as the dispatcher thread would deliver them.
class CFakeNotifications {
 public:
  static CFakeNotifications& instance() {
    static CFakeNotifications notifications;
    return notifications;
  }
  static CLocalNotifications functions() {
    return CLocalNotifications{&post, &add, &remove};
  }

  // Delivers every queued notification (and those posted while delivering); returns how many
  // callbacks ran.
  int deliver() {
    int calls = 0;
    for (;;) {
      Posted next;
      std::vector<Registration> targets;
      {
        std::lock_guard guard(_mutex);
        if (_queue.empty()) return calls;
        next = _queue.front();
        _queue.pop_front();
        for (const auto& r : _registrations)
          if (*r.name == *next.name && *r.sender == *next.sender) targets.push_back(r);
      }
      for (const auto& r : targets) {
        r.callback(nullptr, r.observer, next.name, next.sender, nullptr);
        ++calls;
      }
    }
  }
  // Posts so far as (name, sender) texts, and forgets them.
  std::vector<std::pair<std::string, std::string>> takePosted() {
    std::lock_guard guard(_mutex);
    return std::exchange(_posted, {});
  }
  std::size_t registrations(void* observer) const {
    std::lock_guard guard(_mutex);
    return static_cast<std::size_t>(std::count_if(_registrations.begin(), _registrations.end(),
                                                  [&](const auto& r) { return r.observer == observer; }));
  }
  void reset() {
    std::lock_guard guard(_mutex);
    _queue.clear();
    _posted.clear();
    _registrations.clear();
  }

 private:
  struct Posted {
    ostrix::CStringRef name, sender;
  };
  struct Registration {
    void* observer;
    CFNotificationCallback callback;
    ostrix::CStringRef name, sender;
  };

  static void post(const ostrix::CStringRef& name, const ostrix::CStringRef& sender,
                   const CFDictionary*) {
    auto& self = instance();
    std::lock_guard guard(self._mutex);
    self._queue.push_back(Posted{name, sender});
    self._posted.emplace_back(name->getStringRef(), sender->getStringRef());
  }
  static void add(void* observer, CFNotificationCallback callback, const ostrix::CStringRef& name,
                  const ostrix::CStringRef& sender) {
    auto& self = instance();
    std::lock_guard guard(self._mutex);
    self._registrations.push_back(Registration{observer, callback, name, sender});
  }
  static void remove(void* observer) {
    auto& self = instance();
    std::lock_guard guard(self._mutex);
    std::erase_if(self._registrations, [&](const auto& r) { return r.observer == observer; });
  }

  mutable std::mutex _mutex;
  std::deque<Posted> _queue;
  std::vector<std::pair<std::string, std::string>> _posted;
  std::vector<Registration> _registrations;
};

}  // namespace kavra::test
