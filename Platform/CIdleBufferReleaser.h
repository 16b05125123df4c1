// Gives back the buffers of client connections that have been idle a while (the idle rule of
// CConnection::kIdleBufferBytes and kIdleRelease): a client needs no run loop, so one thread of
// the process keeps the time for all of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace kavra {

// Any thread. The thread starts with the first watch() and sleeps while nothing is due; it and
// the releaser last as long as the process, so that a connection closed during the process's
// exit never finds them gone.
class CIdleBufferReleaser {
 public:
  using Clock = std::chrono::steady_clock;
  // Asked when due: releases, or says when to ask again (nullopt: never, until watched anew).
  // Holds no lock of the releaser's while it runs.
  using Check = std::function<std::optional<Clock::time_point>(Clock::time_point now)>;

  static CIdleBufferReleaser& shared();

  // Calls `check` at `due` or soon after, and again whenever it asks; `owner` going away ends it.
  void watch(std::weak_ptr<void> owner, Check check, Clock::time_point due);

 private:
  CIdleBufferReleaser() = default;
  void run();

  struct Watched {
    std::weak_ptr<void> owner;
    Check check;
  };
  std::mutex _mutex;
  std::condition_variable _wake;
  std::multimap<Clock::time_point, Watched> _due;
  bool _started = false;
};

}  // namespace kavra
