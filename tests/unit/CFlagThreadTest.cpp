// The transports' worker thread: passes only while the flag is 1 and with its lock held, a
// skipped pass, intervals refused, and ending at once whether the worker sleeps or waits for
// the flag.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "Advertising/CFlagThread.h"
#include "Ostrix/CException.h"
#include "support/CHangGuard.h"

namespace kavra {
namespace {

// A flag and a worker whose pass counts itself and checks that it holds the flag's lock at 1.
struct CScene {
  CScene()
      : worker(new CFlagThread(flag, [this] {
          if (!flag.conditionalMutex().isLockedByCurrentThread() ||
              flag.getConditionalValue() != 1)
            ++outsideTheLock;
          ++passes;
        })) {}
  ~CScene() { worker->end(); }

  // Waits until `done` holds (which the worker thread brings about); false after 20 s, a bound
  // for a broken build only.
  template <class Done>
  static bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    return done();
  }

  CCondition flag{0};
  std::atomic<int> passes{0};
  std::atomic<int> outsideTheLock{0};
  CFlagThreadRef worker;
};

TEST(CFlagThread, PassesOnlyWhileTheFlagIsOneHoldingItsLock) {
  CScene scene;
  scene.worker->run(0.001);
  ASSERT_TRUE(CScene::eventually([&] { return scene.worker->waitingForFlag(); }));
  EXPECT_EQ(scene.passes.load(), 0);  // the flag is 0: no pass

  scene.flag.set(1);
  ASSERT_TRUE(CScene::eventually([&] { return scene.passes >= 3; }));
  scene.flag.set(0);  // after a pass in progress
  const int passes = scene.passes;
  ASSERT_TRUE(CScene::eventually([&] { return scene.worker->waitingForFlag(); }));
  EXPECT_EQ(scene.passes.load(), passes);
  EXPECT_EQ(scene.outsideTheLock.load(), 0);
}

TEST(CFlagThread, SkipsTheNextPassWhenAsked) {
  for (bool skip : {true, false}) {
    CScene scene;
    scene.worker->run(3600);
    ASSERT_TRUE(CScene::eventually([&] { return scene.worker->waitingForFlag(); }));
    if (skip) scene.worker->skipNextPass();
    scene.flag.set(1);  // the pass follows at once, then an hour's sleep
    ASSERT_TRUE(CScene::eventually([&] { return !scene.worker->waitingForFlag(); }));
    scene.flag.lock();  // after the pass, or the skip
    EXPECT_EQ(scene.passes.load(), skip ? 0 : 1) << (skip ? "skipped" : "not skipped");
    scene.flag.unlock();
  }
}

// Ending never waits out an interval, whether the worker sleeps between passes or waits for a
// flag that is 0; a destructor that did would not return within the bound.
TEST(CFlagThread, EndsAtOnceWhetherSleepingOrWaitingForTheFlag) {
  for (int flagValue : {1, 0}) {
    auto scene = std::make_shared<CScene>();
    scene->flag.set(flagValue);
    scene->worker->run(3600);
    if (flagValue == 1) {
      ASSERT_TRUE(CScene::eventually([&] { return scene->passes == 1; }));
    } else {
      ASSERT_TRUE(CScene::eventually([&] { return scene->worker->waitingForFlag(); }));
    }
    ASSERT_TRUE(test::finishWithin(std::chrono::seconds(60), {[scene] { scene->worker->end(); }}))
        << "flag " << flagValue;
    EXPECT_FALSE(scene->worker->isThreadRunning());
    EXPECT_LE(scene->passes.load(), 1);  // woken to end, not to pass
  }
}

TEST(CFlagThread, RefusesIntervalsThatAreNotPositiveNumbers) {
  for (double seconds : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
    try {
      CFlagThread::checkInterval(seconds, "the test interval");
      ADD_FAILURE() << seconds << " accepted";
    } catch (const ostrix::CParamException& e) {
      EXPECT_EQ(std::string(e.what()).rfind("the test interval must be", 0), 0u) << e.what();
    }
  }
  EXPECT_NO_THROW(CFlagThread::checkInterval(0.001, "the test interval"));
}

}  // namespace
}  // namespace kavra
