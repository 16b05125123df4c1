// Locks: the recursive mutex and the conditional mutex handing a value between threads.
#include <gtest/gtest.h>

#include <cmath>

#include <mutex>
#include <thread>
#include <vector>

#include "Ostrix/CConditionalMutex.h"
#include "Ostrix/CException.h"
#include "Ostrix/CMutex.h"

using namespace ostrix;

namespace {
// Drives CMutex and CConditionalMutex from several threads and checks who gets the lock and when.
// CMutex counts the levels its holder has taken; CConditionalMutex adds an integer that can change
// as the lock is released, so lockWhenValueSet needs both a matching value and a lock the caller
// can take. Threads hand over work with unlockAndSetValue, while a plain unlock leaves the value
// as it was. What a helper thread writes is read after its join, so those flags need no atomics.
constexpr double kPatience = 10.0;
}

TEST(CMutex, IsRecursiveAndRefusesAnUnlockByAThreadThatDoesNotHoldIt) {
  CMutexRef mutex(new CMutex);
  EXPECT_THROW(mutex->unlock(), CParamException);
  mutex->lock();
  mutex->lock();  // the holder takes it again without hanging
  EXPECT_TRUE(mutex->isLockedByCurrentThread());
  // Starts as the wrong answer, so the check below passes only if the other thread ran and was
  // refused.
  bool otherGotIt = true;
  bool otherUnlockRefused = false;
  std::thread([&] {
    otherGotIt = mutex->tryLock();
    try {
      mutex->unlock();
    } catch (const CParamException&) {
      otherUnlockRefused = true;
    }
  }).join();
  EXPECT_FALSE(otherGotIt);
  EXPECT_TRUE(otherUnlockRefused);
  mutex->unlock();
  EXPECT_TRUE(mutex->isLockedByCurrentThread()) << "one level is still held";
  mutex->unlock();
  EXPECT_FALSE(mutex->isLockedByCurrentThread());
  std::thread([&] {
    otherGotIt = mutex->tryLock();
    if (otherGotIt) mutex->unlock();
  }).join();
  EXPECT_TRUE(otherGotIt);
  std::lock_guard<CMutex> guard(*mutex);  // BasicLockable
  EXPECT_TRUE(mutex->isLockedByCurrentThread());
}

TEST(CConditionalMutex, HandsTheLockBackAndForthBetweenTwoThreads) {
  CConditionalMutexRef flag(new CConditionalMutex(0));
  std::vector<int> order;  // guarded by the conditional mutex itself
  constexpr int kRounds = 200;
  std::thread peer([&] {
    for (int i = 0; i < kRounds; ++i) {
      flag->lockWhenValueSet(1);
      order.push_back(1);
      flag->unlockAndSetValue(2);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // Takes the lock whatever the value is: 0 in the first round, 2 in later ones. The peer cannot
    // slip in, because it waits for 1. Each round therefore appends 0, 1, 2, and the last plain
    // unlock leaves the value at 2.
    flag->lock();
    order.push_back(0);
    flag->unlockAndSetValue(1);
    ASSERT_TRUE(flag->lockWhenValueSet(2, kPatience));
    order.push_back(2);
    flag->unlock();
  }
  peer.join();
  ASSERT_EQ(order.size(), 3u * kRounds);
  for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], static_cast<int>(i % 3)) << i;
  EXPECT_EQ(flag->getConditionalValue(), 2);
}

TEST(CConditionalMutex, AWaiterGetsTheLockOnlyWhenTheValueMatchesAndTheHolderLetsGo) {
  CConditionalMutexRef flag(new CConditionalMutex(0));
  EXPECT_FALSE(flag->lockWhenValueSet(1, 0.05)) << "value 0 never became 1";
  EXPECT_FALSE(flag->lockWhenValueSet(1, 0)) << "zero time-out only looks";
  EXPECT_THROW(flag->lockWhenValueSet(1, std::nan("")), CParamException);

  flag->lock();
  flag->unlockAndSetValue(1);
  // The test thread keeps this level until the unlock below, so the next thread times out although
  // the value is already 1.
  ASSERT_TRUE(flag->lockWhenValueSet(1, 0)) << "matching value and free lock: at once";
  bool otherGotIt = true;
  std::thread([&] { otherGotIt = flag->lockWhenValueSet(1, 0.05); }).join();
  EXPECT_FALSE(otherGotIt) << "the value matches but the lock is held";
  flag->unlock();
  std::thread([&] {
    otherGotIt = flag->lockWhenValueSet(1, kPatience);
    if (otherGotIt) flag->unlock();
  }).join();
  EXPECT_TRUE(otherGotIt);
}

TEST(CConditionalMutex, ANestedSwitchOffByTheHolderShowsWhenTheOuterLevelEnds) {
  // A worker's pass holds the flag (value 1); a callback inside it switches the flag off.
  CConditionalMutexRef flag(new CConditionalMutex(1));
  flag->lockWhenValueSet(1);
  flag->lock();
  // Drops the second of two levels and stores 0 at the same time. The holder sees the new value at
  // once; a thread waiting for 0 must still wait for the first level to go.
  flag->unlockAndSetValue(0);
  EXPECT_EQ(flag->getConditionalValue(), 0);
  EXPECT_TRUE(flag->isLockedByCurrentThread()) << "the outer level is still held";
  bool otherGotIt = true;
  std::thread([&] { otherGotIt = flag->lockWhenValueSet(0, 0.05); }).join();
  EXPECT_FALSE(otherGotIt);
  flag->unlock();  // the pass ends with the value unchanged (0)
  std::thread([&] {
    otherGotIt = flag->lockWhenValueSet(0, kPatience);
    if (otherGotIt) flag->unlock();
  }).join();
  EXPECT_TRUE(otherGotIt);
}

TEST(CConditionalMutex, RefusesWaitsThatCouldNeverEndAndUnlocksByNonHolders) {
  CConditionalMutexRef flag(new CConditionalMutex(3));
  EXPECT_THROW(flag->unlock(), CParamException);
  EXPECT_THROW(flag->unlockAndSetValue(1), CParamException);
  EXPECT_EQ(flag->getConditionalValue(), 3) << "a refused unlockAndSetValue changes nothing";
  // While this thread holds the lock, no other thread can change the value from 3, so waiting here
  // for 4 could not succeed. It is refused with or without a time-out.
  flag->lock();
  EXPECT_THROW(flag->lockWhenValueSet(4), CParamException);
  EXPECT_THROW(flag->lockWhenValueSet(4, kPatience), CParamException);
  flag->lockWhenValueSet(3);  // matches: one more level
  flag->unlock();
  flag->unlock();
  EXPECT_FALSE(flag->isLockedByCurrentThread());
}

TEST(CConditionalMutex, OneChangeWakesEveryWaiterForThatValue) {
  CConditionalMutexRef flag(new CConditionalMutex(0));
  std::mutex countMutex;
  int woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (flag->lockWhenValueSet(7, kPatience)) {
        {
          std::lock_guard guard(countMutex);
          ++woken;
        }
        // A plain unlock keeps the value at 7 for the waiters still queued. Storing another value
        // here would leave them to time out.
        flag->unlock();
      }
    });
  }
  flag->lock();
  flag->unlockAndSetValue(7);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
}
