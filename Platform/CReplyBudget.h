// The bound on reply bytes that a server holds for clients that do not read them: shared by
// the children of one server connection (or of several, CConnection::shareReplyBudget), so
// that many slow or hostile clients together cannot make the server buffer without end.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

namespace kavra {

// Any thread. A child reports what it holds whenever that changes; while the total is at half
// the limit or more (strained), children that hold more than kReadingFloor stop reading new
// requests, and when the total goes above the limit the child that holds the most is closed
// (through the closer it registered) until the rest fits.
class CReplyBudget {
 public:
  // A child holding no more than this keeps reading however strained the budget is: a client
  // that reads its replies never holds more for long.
  static constexpr std::size_t kReadingFloor = 64 * 1024;

  // 0: no limit.
  void setLimit(std::size_t bytes) noexcept { _limit = bytes; }
  std::size_t limit() const noexcept { return _limit; }

  // Records that `holder` now holds `bytes` (0 forgets it); `close` is called, at most once and
  // without the budget's lock, when it is the one to close. Closes the holders that hold the
  // most while the total is above the limit.
  void update(const void* holder, std::size_t bytes, const std::function<void()>& close);
  // Whether a holder of `bytes` may read more requests.
  bool mayRead(std::size_t bytes) const noexcept {
    const std::size_t most = _limit;
    return most == 0 || bytes <= kReadingFloor || 2 * _total.load() < most;
  }
  std::size_t total() const noexcept { return _total; }

 private:
  struct SHolder {
    std::size_t bytes = 0;
    std::function<void()> close;
    bool closing = false;
  };

  std::atomic<std::size_t> _limit{0};
  std::atomic<std::size_t> _total{0};
  std::mutex _mutex;  // guards _holders and _closing
  std::map<const void*, SHolder> _holders;
  std::size_t _closing = 0;  // bytes of holders being closed: already as good as gone
};

}  // namespace kavra
