// A datagram source of the multicast transport for tests: a queue of datagrams that a fake
// sender (CFakeDatagramSender) fills, read as the group's socket would be.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "Advertising/Multicast/IDatagramSource.h"

namespace kavra::test {

// A queue of datagrams; receive() takes the oldest, and reports one longer than the reader's
// capacity as cut (kTruncated), as the group's socket does.
class CFakeDatagramSource final : public IDatagramSource {
 public:
  long receive(ostrix::CBuffer& buffer, std::size_t length) override {
    std::lock_guard guard(_mutex);
    if (_queue.empty()) return kNothingWaiting;
    const std::string datagram = std::move(_queue.front());
    _queue.pop_front();
    const std::size_t copied = std::min({length, buffer.getSize(), datagram.size()});
    std::memcpy(buffer.getData(), datagram.data(), copied);
    return copied < datagram.size() ? kTruncated : static_cast<long>(copied);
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

}  // namespace kavra::test
