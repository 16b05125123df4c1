// Runs the threads of a concurrency test so that a deadlock fails the test instead of hanging
// the whole run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KavraSupport/CCondition.h"

namespace kavra::test {

// Runs every task on a thread of its own and waits until all have returned, at most `limit`;
// returns whether they did. Tasks still running then are left running (detached), so whatever
// they use must be shared with them (heap objects they hold), never the test's stack. The
// limit only bounds a broken build; a working one returns as soon as the tasks are done.
// Exceptions thrown by a task are dropped.
inline bool finishWithin(std::chrono::seconds limit, std::vector<std::function<void()>> tasks) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t left = 0;
  };
  auto done = std::make_shared<Done>();
  done->left = tasks.size();
  for (auto& task : tasks) {
    std::thread([done, task = std::move(task)] {
      try {
        task();
      } catch (...) {
      }
      std::lock_guard guard(done->mutex);
      --done->left;
      done->changed.notify_all();
    }).detach();
  }
  std::unique_lock guard(done->mutex);
  return done->changed.wait_for(guard, limit, [&] { return done->left == 0; });
}

// Returns once another thread holds `flag`'s lock (a pass that has begun), or at once when the
// calling thread holds it itself (which keeps any pass out). The flag must be 1 meanwhile.
inline void waitUntilHeldElsewhere(CCondition& flag) {
  while (!flag.conditionalMutex().isLockedByCurrentThread() && flag.lockWhenValueSet(1, 0)) {
    flag.unlock();
    std::this_thread::yield();
  }
}

}  // namespace kavra::test
