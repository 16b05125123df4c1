// Test doubles for the multicast transport: an in-memory network that carries datagrams from
// senders to sources (the local notifications are support/CFakeNotifications.h).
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

#include "Advertising/Multicast/IDatagramSender.h"
#include "Advertising/Multicast/IDatagramSource.h"
#include "Ostrix/CException.h"

namespace kavra::test {

// A queue of datagrams; receive() takes the oldest and cuts it to the reader's capacity.
class CFakeDatagramSource final : public IDatagramSource {
 public:
  long receive(ostrix::CBuffer& buffer, std::size_t length) override {
    std::lock_guard guard(_mutex);
    if (_queue.empty()) return -1;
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

}  // namespace kavra::test
