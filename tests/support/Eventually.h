// Waiting in tests for what another thread makes true, polling, bounded.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kavra::test {

// Polls `condition` until it holds; false after 5 s.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kavra::test
