// The run-loop contract: posts from any thread, stop from another thread, timers in order,
// invalidation, repeating timers, file-descriptor sources, runUntil.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "Ostrix/CException.h"
#include "Platform/CRunLoop.h"

using namespace kavra;
using namespace std::chrono_literals;

namespace {

// A safety net only: every test stops its loop itself once the awaited thing happened; the
// deadline merely keeps a broken loop from hanging the suite.
constexpr auto kSafety = 10s;

class RunLoopContract : public ::testing::Test {
 protected:
  // Constructing the fixture takes this handle, and gtest does that on the thread that then runs
  // the test body. It is therefore the one loop the body may run itself, as run() refuses any
  // other thread.
  CRunLoopRef loop = CRunLoop::current();
  // The result tells how the run ended: true for a stop(), false for the deadline. EXPECT_TRUE on
  // it therefore checks that the callback with the stop() was reached, not just that the run came
  // back.
  bool runUntilStopped() { return loop->runFor(kSafety); }
};

// Owns both ends of a pipe: fds[0] reads, fds[1] writes. Tests declare it before their source
// handles, so the descriptors are closed only after those handles are gone.
struct Pipe {
  // An ASSERT macro returns from its function and so cannot be used in a constructor. A failure
  // here is recorded, but the test goes on.
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2];
};

}  // namespace

TEST_F(RunLoopContract, CurrentIsOnePerThread) {
  EXPECT_EQ(CRunLoop::current().get(), loop.get());
  EXPECT_TRUE(loop->isCurrent());
  CRunLoop* other = nullptr;
  std::thread([&] { other = CRunLoop::current().get(); }).join();
  // Only the address is compared; the pointer is never followed, since its thread has ended. The
  // fixture's handle keeps this thread's loop alive, so its address cannot have been reused.
  EXPECT_NE(other, loop.get());
}

TEST_F(RunLoopContract, PostsFromOtherThreadsRunOnTheLoopThreadInOrderPerThread) {
  constexpr int kThreads = 4, kPosts = 500;
  std::vector<std::vector<int>> seen(kThreads);
  // Starts at 4 * 500 = 2000, and the callback that brings it to zero stops the loop. No single
  // thread could do that, as none knows which post will be served last.
  std::atomic<int> remaining{kThreads * kPosts};
  const auto loopThread = std::this_thread::get_id();
  std::atomic<bool> wrongThread{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i)
        loop->post([&, t, i] {
          if (std::this_thread::get_id() != loopThread) wrongThread = true;
          seen[t].push_back(i);
          if (--remaining == 0) loop->stop();
        });
    });
  EXPECT_TRUE(runUntilStopped());
  for (auto& th : threads) th.join();
  EXPECT_FALSE(wrongThread);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), std::size_t(kPosts));
    // Order is promised only within one posting thread: each list must read 0 to 499, while the
    // lists may interleave in any way.
    for (int i = 0; i < kPosts; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST_F(RunLoopContract, PostFromInsideACallbackRunsLaterNotInside) {
  std::vector<int> order;
  loop->post([&] {
    // Were the inner post run in place, 2 would be recorded before 1 and the order would be {2,
    // 1}.
    loop->post([&] {
      order.push_back(2);
      loop->stop();
    });
    order.push_back(1);
  });
  EXPECT_TRUE(runUntilStopped());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(RunLoopContract, StopFromAnotherThreadEndsRun) {
  std::promise<void> running;
  // Fulfilled from inside a callback, so the stopper knows that the run has begun. Without this
  // wait its stop() could come first, which is the different case of a stop before the run.
  loop->post([&] { running.set_value(); });
  std::thread stopper([&] {
    running.get_future().wait();
    loop->stop();
  });
  loop->run();  // returns only through the other thread's stop()
  stopper.join();
  EXPECT_FALSE(loop->isRunning());
}

TEST_F(RunLoopContract, StopBeforeRunMakesTheNextRunReturnAtOnce) {
  bool ran = false;
  loop->stop();
  loop->post([&] { ran = true; });
  EXPECT_TRUE(loop->runFor(kSafety));
  // The stop was used up: the next run serves the post that is still queued.
  loop->post([&] { loop->stop(); });
  EXPECT_TRUE(runUntilStopped());
  // Checked only after the second run, so the test does not depend on which of the two runs served
  // the first post.
  EXPECT_TRUE(ran);
}

TEST_F(RunLoopContract, RunUntilReturnsFalseAtTheDeadlineAndServesWhatIsDue) {
  bool ran = false;
  loop->post([&] { ran = true; });
  // No callback stops the loop, so only the deadline can end this run. The post must be served
  // within it all the same.
  EXPECT_FALSE(loop->runUntil(CRunLoop::Clock::now() + 100ms));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(loop->runUntil(CRunLoop::Clock::now() - 1s));  // past deadline: no wait
}

TEST_F(RunLoopContract, RunRefusesNestingAndOtherThreads) {
  bool nestedThrew = false;
  loop->post([&] {
    try {
      // The exception has to be caught inside the callback: the loop drops whatever leaves one,
      // and the refusal would go unnoticed.
      loop->runFor(1ms);
    } catch (const ostrix::CParamException&) {
      nestedThrew = true;
    }
    loop->stop();
  });
  EXPECT_TRUE(runUntilStopped());
  EXPECT_TRUE(nestedThrew);
  bool otherThrew = false;
  std::thread([&] {
    try {
      // An exception that leaves a thread's function ends the whole program, so it is caught here
      // and passed on as a flag.
      loop->run();
    } catch (const ostrix::CParamException&) {
      otherThrew = true;
    }
  }).join();
  EXPECT_TRUE(otherThrew);
}

TEST_F(RunLoopContract, ExceptionsInCallbacksAreDropped) {
  bool after = false;
  // The second post stands behind this one, so reaching its stop() shows that the throw ended
  // neither the run nor the serving of the queue.
  loop->post([] { throw std::runtime_error("boom"); });
  loop->post([&] {
    after = true;
    loop->stop();
  });
  EXPECT_TRUE(runUntilStopped());
  EXPECT_TRUE(after);
}

TEST_F(RunLoopContract, TimersFireInOrderOfTimeThenOfAddition) {
  std::vector<int> order;
  // Added out of order; equal delays keep the order of addition. The delays lie 50 ms apart, so
  // that a thread held up between two additions on a busy machine does not swap them.
  loop->addTimer(150ms, [&] { order.push_back(3); });
  loop->addTimer(50ms, [&] { order.push_back(1); });
  loop->addTimer(100ms, [&] { order.push_back(2); });
  loop->addTimer(100ms, [&] { order.push_back(22); });
  // The stop has the longest delay, so the four timers before it are due first. Timers 2 and 22
  // share 100 ms and must fire in the order they were added.
  loop->addTimer(200ms, [&] { loop->stop(); });
  EXPECT_TRUE(runUntilStopped());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 22, 3}));
}

TEST_F(RunLoopContract, OneShotTimerFiresOnceAndBecomesInvalid) {
  int fired = 0;
  auto timer = loop->addTimer(0ms, [&] { ++fired; });
  // The 30 ms leave room for a wrong second firing of the 0 ms timer to show up in the count.
  loop->addTimer(30ms, [&] { loop->stop(); });
  EXPECT_TRUE(runUntilStopped());
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer->isValid());
}

TEST_F(RunLoopContract, InvalidatedTimersNeverFire) {
  bool fired = false;
  auto before = loop->addTimer(10ms, [&] { fired = true; });
  before->invalidate();
  EXPECT_FALSE(before->isValid());
  // Invalidated by an earlier callback of the same pass.
  CRunLoopTimerRef later = loop->addTimer(20ms, [&] { fired = true; });
  loop->addTimer(5ms, [&] { later->invalidate(); });
  // Invalidated from another thread before it is due.
  auto fromThread = loop->addTimer(30ms, [&] { fired = true; });
  std::thread([&] { fromThread->invalidate(); }).join();
  // Lies past the 10, 20 and 30 ms of the invalidated timers, so each of them would have had its
  // chance to fire before the stop.
  loop->addTimer(50ms, [&] { loop->stop(); });
  EXPECT_TRUE(runUntilStopped());
  EXPECT_FALSE(fired);
}

TEST_F(RunLoopContract, RepeatingTimerRepeatsUntilItInvalidatesItself) {
  int fired = 0;
  // Declared ahead of the assignment because the callback captures it by reference. It is set by
  // the time the callback uses it, as timers fire only once the loop runs.
  CRunLoopTimerRef timer;
  timer = loop->addTimer(
      1ms,
      [&] {
        if (++fired == 5) {
          timer->invalidate();
          loop->addTimer(20ms, [&] { loop->stop(); });  // would see a sixth firing
        }
      },
      2ms);
  EXPECT_TRUE(runUntilStopped());
  EXPECT_EQ(fired, 5);
  EXPECT_FALSE(timer->isValid());
  EXPECT_EQ(timer->interval(), std::chrono::duration_cast<CRunLoop::Clock::duration>(2ms));
}

TEST_F(RunLoopContract, TimersAddedFromAnotherThreadFireOnTheLoopThread) {
  const auto loopThread = std::this_thread::get_id();
  bool onLoopThread = false;
  // The adding thread is joined before the run starts, so the timer must outlive the thread that
  // added it and fire on the loop's thread.
  std::thread([&] {
    loop->addTimer(1ms, [&] {
      onLoopThread = std::this_thread::get_id() == loopThread;
      loop->stop();
    });
  }).join();
  EXPECT_TRUE(runUntilStopped());
  EXPECT_TRUE(onLoopThread);
}

TEST_F(RunLoopContract, ReadableSourceIsLevelTriggeredUntilDrained) {
  Pipe p;
  ASSERT_EQ(::write(p.fds[1], "abc", 3), 3);  // ready before the source exists
  std::string got;
  int calls = 0;
  CRunLoopSourceRef source;
  source = loop->addSource(p.fds[0], CRunLoopSource::kReadable, [&](unsigned ready) {
    EXPECT_TRUE(ready & CRunLoopSource::kReadable);
    char c;
    ++calls;
    if (::read(p.fds[0], &c, 1) == 1) got += c;  // one byte per call: readiness must persist
    if (got.size() == 3) {
      source->remove();
      loop->stop();
    }
  });
  EXPECT_TRUE(runUntilStopped());
  EXPECT_EQ(got, "abc");
  // Three bytes, three calls: a call after remove() would make it four.
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(source->isValid());
}

TEST_F(RunLoopContract, SourceSeesDataWrittenLaterFromAnotherThread) {
  Pipe p;
  std::string got;
  auto source = loop->addSource(p.fds[0], CRunLoopSource::kReadable, [&](unsigned) {
    char buf[16];
    // Takes whatever has arrived, so the text may come as "he" and "llo" or in one piece. The loop
    // stops on the collected text and not on a number of calls.
    ssize_t n = ::read(p.fds[0], buf, sizeof buf);
    if (n > 0) got.append(buf, std::size_t(n));
    if (got == "hello") loop->stop();
  });
  std::thread writer([&] {
    for (const char* part : {"he", "llo"}) {
      std::this_thread::sleep_for(5ms);
      ASSERT_GT(::write(p.fds[1], part, strlen(part)), 0);
    }
  });
  EXPECT_TRUE(runUntilStopped());
  writer.join();
  source->remove();
  EXPECT_EQ(got, "hello");
}

TEST_F(RunLoopContract, WritableSourceAndChangingInterest) {
  Pipe p;
  int writable = 0, readable = 0;
  CRunLoopSourceRef writer, reader;
  // The empty pipe has room, so this source is called first. Its byte wakes the reader, whose 20
  // ms timer then leaves time for an unwanted second writable call before the stop.
  writer = loop->addSource(p.fds[1], CRunLoopSource::kWritable, [&](unsigned ready) {
    EXPECT_TRUE(ready & CRunLoopSource::kWritable);
    ++writable;
    ASSERT_EQ(::write(p.fds[1], "x", 1), 1);
    writer->setEvents(0);  // paused: no further calls though the pipe stays writable
  });
  reader = loop->addSource(p.fds[0], CRunLoopSource::kReadable, [&](unsigned) {
    char c;
    ASSERT_EQ(::read(p.fds[0], &c, 1), 1);
    ++readable;
    loop->addTimer(20ms, [&] { loop->stop(); });
  });
  EXPECT_TRUE(runUntilStopped());
  EXPECT_EQ(writable, 1);
  EXPECT_EQ(readable, 1);
  // An empty interest only pauses the source; it still has to be removed below.
  EXPECT_EQ(writer->events(), 0u);
  writer->remove();
  reader->remove();
}

TEST_F(RunLoopContract, TwoSourcesOnOneDescriptorAndRemoval) {
  Pipe p;
  int first = 0, second = 0;
  CRunLoopSourceRef a, b;
  a = loop->addSource(p.fds[0], CRunLoopSource::kReadable, [&](unsigned) {
    ++first;
    // This callback reads nothing, so both bytes are left for b. Removing one source must not end
    // the watch on the descriptor that the other still needs.
    a->remove();  // removed inside its own callback: never called again
  });
  b = loop->addSource(p.fds[0], CRunLoopSource::kReadable, [&](unsigned) {
    char c;
    if (::read(p.fds[0], &c, 1) == 1 && ++second == 2) {
      b->remove();
      loop->stop();
    }
  });
  ASSERT_EQ(::write(p.fds[1], "12", 2), 2);
  EXPECT_TRUE(runUntilStopped());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

TEST_F(RunLoopContract, HangUpIsReportedAsReadable) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  bool sawEOF = false;
  CRunLoopSourceRef source;
  source = loop->addSource(fds[0], CRunLoopSource::kReadable, [&](unsigned ready) {
    char c;
    // The write end was closed before the source was added and nothing was written, so read()
    // returns 0, which means end of file.
    sawEOF = (ready & CRunLoopSource::kReadable) && ::read(fds[0], &c, 1) == 0;
    source->remove();
    loop->stop();
  });
  EXPECT_TRUE(runUntilStopped());
  ::close(fds[0]);
  EXPECT_TRUE(sawEOF);
}

TEST_F(RunLoopContract, LoopOfAnotherThreadServesItsOwnThread) {
  CRunLoopRef other;
  std::promise<CRunLoopRef> made;
  std::thread th([&] {
    made.set_value(CRunLoop::current());
    CRunLoop::current()->run();
  });
  other = made.get_future().get();
  std::promise<std::thread::id> where;
  other->post([&] { where.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(where.get_future().get(), th.get_id());
  // The answer to the post proves that the other loop is inside run(). The stop thus ends that
  // run, which has no deadline, and the join below can return.
  other->stop();
  th.join();
  // The thread has ended; a handle keeps the loop, and posts to it are harmless.
  other->post([] {});
  EXPECT_THROW(other->addSource(-1, CRunLoopSource::kReadable, [](unsigned) {}),
               ostrix::CParamException);
}

TEST(RunLoopEnd, ALoopWhoseThreadEndsLetsGoOfWhatItHeldWithoutRunningIt) {
  // What each kind of callback captures, and whether one of them ran: the thread ends with all
  // of them pending (a timer and a source added on the loop's own thread are in at once) while
  // the test keeps a handle on its loop, as connections do.
  auto posted = std::make_shared<int>(), timed = std::make_shared<int>(),
       watched = std::make_shared<int>(), postedLater = std::make_shared<int>();
  std::weak_ptr<int> postedSeen = posted, timedSeen = timed, watchedSeen = watched,
                     postedLaterSeen = postedLater;
  std::atomic<bool> ran{false};
  Pipe pipe;  // never written: the source waits for good
  CRunLoopRef loop;
  CRunLoopTimerRef timer;
  CRunLoopSourceRef source;
  std::thread([&] {
    loop = CRunLoop::current();
    loop->post([&ran, held = std::move(posted)] { ran = true; });
    timer = loop->addTimer(1h, [&ran, held = std::move(timed)] { ran = true; });
    source = loop->addSource(pipe.fds[0], CRunLoopSource::kReadable,
                             [&ran, held = std::move(watched)](unsigned) { ran = true; });
  }).join();
  EXPECT_TRUE(postedSeen.expired());
  EXPECT_TRUE(timedSeen.expired()) << "the timer's callback outlived its loop's thread";
  EXPECT_TRUE(watchedSeen.expired()) << "the source's callback outlived its loop's thread";
  loop->post([&ran, held = std::move(postedLater)] { ran = true; });
  EXPECT_TRUE(postedLaterSeen.expired()) << "a post to an ended loop was kept";
  EXPECT_FALSE(ran);
  timer->invalidate();  // harmless once the loop has ended
  source->remove();
}
