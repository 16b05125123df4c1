// The integer condition: waiting, setting, and a worker's pass holding the flag's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "KavraSupport/CCondition.h"

using kavra::CCondition;

namespace {
constexpr double kPatience = 10.0;
}

TEST(CCondition, SettingWakesAWaiterOnAnotherThread) {
  CCondition ready;
  EXPECT_EQ(ready.get(), 0);
  EXPECT_FALSE(ready.waitFor(1, 0.05));
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = ready.waitFor(1, kPatience); });
  ready.set(1);
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(ready.get(), 1);
  EXPECT_FALSE(ready.conditionalMutex().isLockedByCurrentThread()) << "waiting leaves it free";
  CCondition started(3);
  EXPECT_EQ(started.getConditionalValue(), 3);
}

TEST(CCondition, ASwitchOffDuringAPassLetsThePassFinishAndStopsTheNext) {
  CCondition flag(1);
  std::atomic<int> passes{0};
  std::atomic<bool> quit{false};
  std::thread worker([&] {
    while (!quit) {
      if (!flag.lockWhenValueSet(1, 0.01)) continue;
      ++passes;
      if (passes == 1) {
        // A listener called during the pass switches the flag off on the same thread.
        flag.set(0);
        EXPECT_EQ(flag.getConditionalValue(), 0);
      }
      flag.unlock();
    }
  });
  flag.waitFor(0);  // returns only after the first pass released the lock
  EXPECT_EQ(passes, 1);
  EXPECT_FALSE(flag.waitFor(1, 0.05));
  EXPECT_EQ(passes, 1) << "no pass while the flag is 0";
  quit = true;
  worker.join();
}
