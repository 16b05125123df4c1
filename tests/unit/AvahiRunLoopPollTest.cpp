// Avahi's event-loop table served by CRunLoop: watches report readiness and may be changed or
// freed from inside their own callbacks; timeouts fire at Avahi's wall-clock times, can be
// moved, disabled and re-armed from inside their callbacks. No daemon involved.
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "Platform/CAvahiRunLoopPoll.h"

using namespace kavra;

namespace {

timeval inMillis(int ms) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tv.tv_usec += ms * 1000;
  tv.tv_sec += tv.tv_usec / 1000000;
  tv.tv_usec %= 1000000;
  return tv;
}

struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

// Runs the loop until `done` or 5 s (a bound, not a measured time).
template <class F>
void runUntil(CRunLoop& loop, F done) {
  for (int i = 0; i < 500 && !done(); ++i) loop.runFor(std::chrono::milliseconds(10));
}

}  // namespace

TEST(AvahiRunLoopPoll, WatchesReportReadinessAndCanBeFreedInsideTheirCallback) {
  CAvahiRunLoopPoll poll(CRunLoop::current());
  const AvahiPoll* api = poll.poll();
  Pipe pipe;
  struct State {
    const AvahiPoll* api;
    int calls = 0;
    AvahiWatchEvent seen{};
    AvahiWatch* watch = nullptr;
  } state{api};
  state.watch = api->watch_new(
      api, pipe.fds[0], AVAHI_WATCH_IN,
      [](AvahiWatch* w, int fd, AvahiWatchEvent event, void* userdata) {
        auto* s = static_cast<State*>(userdata);
        ++s->calls;
        s->seen = s->api->watch_get_events(w);
        EXPECT_EQ(event, s->seen);
        char c;
        EXPECT_EQ(::read(fd, &c, 1), 1);
        if (s->calls == 2) s->api->watch_free(w);  // freed from inside: never called again
      },
      &state);
  ASSERT_NE(state.watch, nullptr);
  CRunLoopRef loop = CRunLoop::current();
  ASSERT_EQ(::write(pipe.fds[1], "ab", 2), 2);
  runUntil(*loop, [&] { return state.calls == 2; });
  EXPECT_EQ(state.calls, 2);
  EXPECT_EQ(state.seen, AVAHI_WATCH_IN);

  // A second watch on the same pipe is served in the same pass as the freed one would be.
  int later = 0;
  AvahiWatch* second = api->watch_new(
      api, pipe.fds[0], AVAHI_WATCH_IN,
      [](AvahiWatch*, int fd, AvahiWatchEvent, void* userdata) {
        char c;
        EXPECT_EQ(::read(fd, &c, 1), 1);
        ++*static_cast<int*>(userdata);
      },
      &later);
  ASSERT_EQ(::write(pipe.fds[1], "c", 1), 1);
  runUntil(*loop, [&] { return later == 1; });
  EXPECT_EQ(later, 1);
  EXPECT_EQ(state.calls, 2) << "a freed watch is never called again";
  api->watch_update(second, static_cast<AvahiWatchEvent>(0));
  api->watch_free(second);
}

TEST(AvahiRunLoopPoll, TimeoutsFireAtTheirTimeAndCanBeDisabledAndReArmed) {
  CAvahiRunLoopPoll poll(CRunLoop::current());
  const AvahiPoll* api = poll.poll();
  struct State {
    const AvahiPoll* api;
    std::vector<int> fired{};
    int rearms = 2;
  } state{api};
  auto rearming = [](AvahiTimeout* t, void* userdata) {
    auto* s = static_cast<State*>(userdata);
    s->fired.push_back(1);
    if (s->rearms-- > 0) {
      timeval tv = inMillis(5);
      s->api->timeout_update(t, &tv);  // re-armed from inside its callback
    } else {
      s->api->timeout_free(t);  // freed from inside its callback
    }
  };
  timeval soon = inMillis(5);
  api->timeout_new(api, &soon, rearming, &state);
  AvahiTimeout* disabled = api->timeout_new(
      api, &soon, [](AvahiTimeout*, void* userdata) { static_cast<State*>(userdata)->fired.push_back(2); },
      &state);
  api->timeout_update(disabled, nullptr);
  AvahiTimeout* idle = api->timeout_new(api, nullptr, [](AvahiTimeout*, void*) { ADD_FAILURE(); }, nullptr);
  CRunLoopRef loop = CRunLoop::current();
  runUntil(*loop, [&] { return state.fired.size() == 3; });
  EXPECT_EQ(state.fired, (std::vector<int>{1, 1, 1}));

  // The disabled one comes back when armed again, even for a time already past.
  timeval past = inMillis(-50);
  api->timeout_update(disabled, &past);
  runUntil(*loop, [&] { return state.fired.size() == 4; });
  EXPECT_EQ(state.fired.back(), 2);
  api->timeout_free(disabled);
  api->timeout_free(idle);
}
