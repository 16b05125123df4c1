// The retry schedule of Avahi objects whose call the daemon left unanswered: which refusals are
// final, how many tries there are, that a second failure of a set while a try is due does not
// count, and that the try runs on the loop after its delay. No daemon involved.
#include <avahi-common/error.h>

#include <gtest/gtest.h>

#include <chrono>

#include "Platform/CAvahiRetry.h"
#include "Platform/CRunLoop.h"

using namespace kavra;
using namespace std::chrono_literals;

TEST(AvahiRetry, OnlyACallTheDaemonLeftUnansweredIsTriedAgain) {
  const struct {
    int error;
    bool again;
  } cases[] = {{AVAHI_ERR_DBUS_ERROR, true},       {AVAHI_ERR_TIMEOUT, true},
               {AVAHI_ERR_TOO_MANY_OBJECTS, false}, {AVAHI_ERR_INVALID_SERVICE_NAME, false},
               {AVAHI_ERR_DISCONNECTED, false},     {AVAHI_ERR_NO_MEMORY, false}};
  for (const auto& c : cases) {
    CAvahiRetry retry;
    EXPECT_EQ(retry.failed(c.error, "a test object", [] {}), c.again) << avahi_strerror(c.error);
  }
}

TEST(AvahiRetry, SixTriesInAllUntilASuccessStartsAfresh) {
  CAvahiRetry retry;
  auto failUntilFinal = [&] {
    int again = 0;
    while (again < 10 && retry.failed(AVAHI_ERR_DBUS_ERROR, "a test object", [] {})) {
      // Another object of the same set failing while the try is due counts for nothing.
      EXPECT_TRUE(retry.failed(AVAHI_ERR_DBUS_ERROR, "a test object", [] {}));
      retry.cancel();  // as if the try had run and failed again
      ++again;
    }
    return again;
  };
  EXPECT_EQ(failUntilFinal(), CAvahiRetry::kAttempts - 1);
  EXPECT_FALSE(retry.failed(AVAHI_ERR_TIMEOUT, "a test object", [] {}));
  retry.succeeded();
  EXPECT_EQ(failUntilFinal(), CAvahiRetry::kAttempts - 1);
}

TEST(AvahiRetry, TheTryRunsOnceOnTheLoopAfterASecondUnlessCancelled) {
  const CRunLoopRef loop = CRunLoop::current();
  using Clock = CRunLoop::Clock;
  const Clock::time_point start = Clock::now();
  Clock::time_point ran{};
  int tries = 0;
  CAvahiRetry retry, cancelled;
  ASSERT_TRUE(retry.failed(AVAHI_ERR_DBUS_ERROR, "a test object", [&] {
    ++tries;
    ran = Clock::now();
  }));
  ASSERT_TRUE(cancelled.failed(AVAHI_ERR_DBUS_ERROR, "another test object", [&] { tries += 100; }));
  cancelled.cancel();
  loop->runFor(1500ms);
  EXPECT_EQ(tries, 1);
  EXPECT_GE(ran - start, 1s);
}
