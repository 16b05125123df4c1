// A datagram sender of the multicast transport for tests: an in-memory network that records
// what an advertiser sends and hands every datagram to the sources joined to it (the local
// notifications are CFakeNotifications).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Advertising/Multicast/IDatagramSender.h"
#include "Ostrix/CException.h"
#include "support/CFakeDatagramSource.h"

namespace kavra::test {

// Records what an advertiser sends and hands every datagram to the sources joined to it.
class CFakeDatagramSender final : public IDatagramSender {
 public:
  void send(const void* bytes, std::size_t length) override {
    std::vector<ostrix::TSharedRef<CFakeDatagramSource>> sources;
    {
      std::lock_guard guard(_mutex);
      if (_failing || _failures > 0) {
        if (_failures > 0) --_failures;
        throw ostrix::CParamException("send: network is unreachable");
      }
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
  // Makes the next `count` sends fail.
  void failNext(std::size_t count) {
    std::lock_guard guard(_mutex);
    _failures = count;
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
  std::size_t _failures = 0;
};

}  // namespace kavra::test
