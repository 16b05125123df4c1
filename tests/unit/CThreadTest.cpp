// Worker threads: passes, sleeps cut short by exit, interval changes, bounded waits, priority.
#include <gtest/gtest.h>

#include <cmath>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "Ostrix/CException.h"
#include "Ostrix/CNSThread.h"
#include "Ostrix/CPThread.h"

using namespace ostrix;

namespace {

// Longest a test waits for something that should happen at once; only a fault reaches it.
constexpr double kPatience = 10.0;

// Counts passes and lets a test wait for a number of them; each pass runs `onPass` first.
struct PassLog {
  std::mutex mutex;
  std::condition_variable changed;
  int passes = 0;
  bool destroyed = false;
  bool endedInDestructor = false;

  void record() {
    std::lock_guard guard(mutex);
    ++passes;
    changed.notify_all();
  }
  bool waitForPasses(int n) {
    std::unique_lock guard(mutex);
    return changed.wait_for(guard, std::chrono::duration<double>(kPatience),
                            [&] { return passes >= n; });
  }
  bool waitForDestruction() {
    std::unique_lock guard(mutex);
    return changed.wait_for(guard, std::chrono::duration<double>(kPatience),
                            [&] { return destroyed; });
  }
  int count() {
    std::lock_guard guard(mutex);
    return passes;
  }
};

template <class Base>
class TestThread : public Base {
 public:
  TestThread(PassLog& log, std::function<void(TestThread&, int)> onPass = {})
      : _log(log), _onPass(std::move(onPass)) {}
  ~TestThread() override {
    this->exit();
    bool ended = this->sleepUntilThreadExits(true, kPatience);
    std::lock_guard guard(_log.mutex);
    _log.endedInDestructor = ended;
    _log.destroyed = true;
    _log.changed.notify_all();
  }
  using Base::runOnce;

 protected:
  void runOnce() override {
    int pass = _log.count() + 1;
    if (_onPass) _onPass(*this, pass);
    _log.record();
  }

 private:
  PassLog& _log;
  std::function<void(TestThread&, int)> _onPass;
};

// A latch a pass can block on until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool entered = false;
  void pass() {
    std::unique_lock guard(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(guard, [&] { return open; });
  }
  bool waitUntilEntered() {
    std::unique_lock guard(mutex);
    return changed.wait_for(guard, std::chrono::duration<double>(kPatience),
                            [&] { return entered; });
  }
  void openGate() {
    std::lock_guard guard(mutex);
    open = true;
    changed.notify_all();
  }
};

}  // namespace

template <class Base>
class ThreadContract : public ::testing::Test {
 protected:
  using Thread = TestThread<Base>;
  using Ref = TSharedRef<Thread>;
};
using ThreadKinds = ::testing::Types<CPThread, CNSThread>;
TYPED_TEST_SUITE(ThreadContract, ThreadKinds);

TYPED_TEST(ThreadContract, ExitWakesAWorkerInTheMiddleOfA65SecondSleep) {
  PassLog log;
  typename TestFixture::Ref thread(new typename TestFixture::Thread(log));
  thread->run(65.0);
  ASSERT_TRUE(log.waitForPasses(1));
  EXPECT_TRUE(thread->isThreadRunning());
  EXPECT_FALSE(thread->isThreadExiting());

  thread->exit();
  // Without the wake-up the worker would sleep 65 s and this bounded wait would fail.
  EXPECT_TRUE(thread->sleepUntilThreadExits(true, kPatience));
  EXPECT_FALSE(thread->isThreadRunning());
  EXPECT_TRUE(thread->isThreadExiting());
  EXPECT_EQ(log.count(), 1);
}

TYPED_TEST(ThreadContract, ReleasingTheLastHandleEndsASleepingWorker) {
  PassLog log;
  {
    typename TestFixture::Ref thread(new typename TestFixture::Thread(log));
    thread->run(65.0);
    ASSERT_TRUE(log.waitForPasses(1));
  }
  std::lock_guard guard(log.mutex);
  EXPECT_TRUE(log.destroyed);
  EXPECT_TRUE(log.endedInDestructor);
  EXPECT_EQ(log.passes, 1);
}

TYPED_TEST(ThreadContract, NewSleepIntervalTakesEffectAtTheNextSleep) {
  PassLog log;
  // The first pass shortens the interval; the sleep that follows it must already use 0, or the
  // second pass would come only after 65 s.
  typename TestFixture::Ref thread(new typename TestFixture::Thread(
      log, [](auto& self, int pass) {
        if (pass == 1) self.setSleepInterval(0.0);
      }));
  thread->run(65.0);
  EXPECT_TRUE(log.waitForPasses(3));
  EXPECT_EQ(thread->getSleepInterval(), 0.0);
  thread->exit();
  EXPECT_TRUE(thread->sleepUntilThreadExits(true, kPatience));
}

TYPED_TEST(ThreadContract, BoundedWaitReportsAPassThatHasNotEnded) {
  PassLog log;
  Gate gate;
  typename TestFixture::Ref thread(
      new typename TestFixture::Thread(log, [&](auto&, int) { gate.pass(); }));
  EXPECT_TRUE(thread->sleepUntilThreadExits(true, 0)) << "a thread that never ran has ended";
  thread->run(0.0);
  ASSERT_TRUE(gate.waitUntilEntered());
  thread->exit();
  EXPECT_FALSE(thread->sleepUntilThreadExits(true, 0.05)) << "the pass is still blocked";
  EXPECT_TRUE(thread->isThreadRunning());
  gate.openGate();
  EXPECT_TRUE(thread->sleepUntilThreadExits(true, kPatience));
  EXPECT_EQ(log.count(), 1) << "exit ends the thread after the pass in progress";
}

TYPED_TEST(ThreadContract, ExitFromInsideAPassEndsAfterThatPass) {
  PassLog log;
  std::atomic<bool> selfWaitEnded{true};
  std::atomic<bool> isWorker{false};
  typename TestFixture::Ref thread(new typename TestFixture::Thread(log, [&](auto& self, int) {
    isWorker = self.isCurrentThread();
    self.exit();
    selfWaitEnded = self.sleepUntilThreadExits(true, kPatience);
  }));
  thread->run(0.0);
  EXPECT_TRUE(thread->sleepUntilThreadExits(true, kPatience));
  EXPECT_EQ(log.count(), 1);
  EXPECT_TRUE(isWorker);
  EXPECT_FALSE(selfWaitEnded) << "a worker cannot wait for its own end";
  EXPECT_FALSE(thread->isCurrentThread());
}

TYPED_TEST(ThreadContract, AThrowingPassIsDroppedAndTheThreadGoesOn) {
  PassLog log;
  std::atomic<int> attempts{0};
  typename TestFixture::Ref thread(new typename TestFixture::Thread(log, [&](auto&, int) {
    if (++attempts == 1) throw std::runtime_error("first pass fails");
  }));
  thread->run(0.0);
  EXPECT_TRUE(log.waitForPasses(2));  // the first pass threw before it was recorded
  thread->exit();
  EXPECT_TRUE(thread->sleepUntilThreadExits(true, kPatience));
}

TYPED_TEST(ThreadContract, RunRefusesBadIntervalsAndASecondStartButRestartsAfterTheEnd) {
  PassLog log;
  typename TestFixture::Ref thread(new typename TestFixture::Thread(log));
  EXPECT_THROW(thread->run(-1.0), CParamException);
  EXPECT_THROW(thread->run(std::nan("")), CParamException);
  EXPECT_FALSE(thread->isThreadRunning());
  thread->run(65.0);
  EXPECT_THROW(thread->run(65.0), CParamException);
  EXPECT_THROW(thread->setSleepInterval(-0.5), CParamException);
  ASSERT_TRUE(log.waitForPasses(1));
  thread->exit();
  ASSERT_TRUE(thread->sleepUntilThreadExits(true, kPatience));

  thread->run(65.0);
  EXPECT_FALSE(thread->isThreadExiting());
  EXPECT_TRUE(log.waitForPasses(2));
  thread->exit();
  EXPECT_TRUE(thread->sleepUntilThreadExits(true, kPatience));
}

// A thread whose one pass drops the last handle to itself, as its very last action.
template <class Base>
class SelfReleasingThread : public Base {
 public:
  SelfReleasingThread(std::shared_ptr<PassLog> log, std::shared_ptr<TSharedRef<Base>> holder)
      : _log(std::move(log)), _holder(std::move(holder)) {}
  ~SelfReleasingThread() override {
    this->exit();
    bool ended = this->sleepUntilThreadExits(true, kPatience);
    std::lock_guard guard(_log->mutex);
    _log->endedInDestructor = ended;
    _log->destroyed = true;
    _log->changed.notify_all();
  }

 protected:
  void runOnce() override {
    auto holder = _holder;  // keeps the holder, not the thread
    *holder = nullptr;
  }

 private:
  std::shared_ptr<PassLog> _log;
  std::shared_ptr<TSharedRef<Base>> _holder;
};

TYPED_TEST(ThreadContract, DroppingTheLastHandleInsideItsOwnPassEndsTheWorkerCleanly) {
  auto log = std::make_shared<PassLog>();
  auto holder = std::make_shared<TSharedRef<TypeParam>>();
  *holder = new SelfReleasingThread<TypeParam>(log, holder);
  (*holder)->run(65.0);
  // The destructor runs on the worker and must not wait for itself; the worker then ends
  // without touching the freed object (a use after free shows under the sanitizer builds).
  ASSERT_TRUE(log->waitForDestruction());
  std::lock_guard guard(log->mutex);
  EXPECT_FALSE(log->endedInDestructor) << "a worker cannot wait for its own end";
}

TYPED_TEST(ThreadContract, PriorityIsANiceValueAppliedToTheRunningWorker) {
  PassLog log;
  typename TestFixture::Ref thread(new typename TestFixture::Thread(log));
  EXPECT_THROW(thread->setPriority(CThread::kHighestPriority - 1), CParamException);
  EXPECT_THROW(thread->setPriority(CThread::kLowestPriority + 1), CParamException);
  EXPECT_TRUE(thread->setPriority(5));  // not running: kept for the start
  EXPECT_EQ(thread->getPriority(), 5);
  thread->run(65.0);
  ASSERT_TRUE(log.waitForPasses(1));
  EXPECT_EQ(thread->getPriority(), 5);
  EXPECT_TRUE(thread->setPriority(CThread::kLowestPriority));  // lowering needs no privilege
  EXPECT_EQ(thread->getPriority(), CThread::kLowestPriority);
  thread->exit();
  EXPECT_TRUE(thread->sleepUntilThreadExits(true, kPatience));
}
