// A receiver listener that keeps the service IDs of every set it is told, for tests to check
// and to wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Advertising/IAdReceiver.h"
#include "support/TestRecords.h"

namespace kavra::test {

// Any thread: a receiver may tell it from its worker while the test reads.
class CSetRecorder : public IAdReceiver::Listener {
 public:
  using Ids = std::vector<std::string>;

  void adUpdate(const AdvertisementMap& advertisements) override {
    std::lock_guard guard(_mutex);
    _sets.push_back(ids(advertisements));
    _changed.notify_all();
  }
  // Every set told so far, oldest first.
  std::vector<Ids> sets() const {
    std::lock_guard guard(_mutex);
    return _sets;
  }
  // The same, and forgets them.
  std::vector<Ids> take() {
    std::lock_guard guard(_mutex);
    return std::exchange(_sets, {});
  }
  // Waits until at least `count` sets were told since the last take, at most `timeout`;
  // whether they were.
  bool waitForSets(std::size_t count,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock guard(_mutex);
    return _changed.wait_for(guard, timeout, [&] { return _sets.size() >= count; });
  }

 private:
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<Ids> _sets;
};

}  // namespace kavra::test
