#include "Platform/CAvahiRunLoopPoll.h"

#include <sys/time.h>

#include <chrono>

namespace kavra {

namespace {

CRunLoop& loopOf(const AvahiPoll* api) { return *static_cast<CRunLoop*>(api->userdata); }

unsigned toSourceEvents(AvahiWatchEvent event) {
  unsigned events = 0;
  if (event & AVAHI_WATCH_IN) events |= CRunLoopSource::kReadable;
  if (event & AVAHI_WATCH_OUT) events |= CRunLoopSource::kWritable;
  return events;
}

}  // namespace

}  // namespace kavra

// Avahi declares these as opaque structures for the loop to define.
struct AvahiWatch {
  kavra::CRunLoopSourceRef source;
  AvahiWatchCallback callback;
  void* userdata;
  AvahiWatchEvent happened = static_cast<AvahiWatchEvent>(0);  // during the callback only
};

struct AvahiTimeout {
  kavra::CRunLoop* loop;
  kavra::CRunLoopTimerRef timer;
  AvahiTimeoutCallback callback;
  void* userdata;
};

namespace kavra {

namespace {

AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent event,
                     AvahiWatchCallback callback, void* userdata) {
  auto* w = new AvahiWatch{nullptr, callback, userdata};
  w->source = loopOf(api).addSource(fd, toSourceEvents(event), [w, fd](unsigned ready) {
    int happened = 0;
    if (ready & CRunLoopSource::kReadable) happened |= AVAHI_WATCH_IN;
    if (ready & CRunLoopSource::kWritable) happened |= AVAHI_WATCH_OUT;
    w->happened = static_cast<AvahiWatchEvent>(happened);
    w->callback(w, fd, w->happened, w->userdata);  // may free w: touch nothing after it
  });
  return w;
}

void watchUpdate(AvahiWatch* w, AvahiWatchEvent event) { w->source->setEvents(toSourceEvents(event)); }

AvahiWatchEvent watchGetEvents(AvahiWatch* w) { return w->happened; }

// On the loop's thread the source's callback never runs again once removed, so the watch can
// go at once, also from inside its own callback (which touches nothing after calling Avahi).
void watchFree(AvahiWatch* w) {
  w->source->remove();
  delete w;
}

void timeoutArm(AvahiTimeout* t, const struct timeval* tv) {
  if (t->timer) t->timer->invalidate();
  t->timer = nullptr;
  if (!tv) return;
  // Avahi's times are of the wall clock (gettimeofday); the loop counts on a steady one.
  timeval now{};
  ::gettimeofday(&now, nullptr);
  auto delay = std::chrono::seconds(tv->tv_sec - now.tv_sec) +
               std::chrono::microseconds(tv->tv_usec - now.tv_usec);
  t->timer = t->loop->addTimer(std::chrono::duration_cast<CRunLoop::Clock::duration>(delay),
                               [t] {
                                 t->timer = nullptr;
                                 t->callback(t, t->userdata);  // may free or re-arm t
                               });
}

AvahiTimeout* timeoutNew(const AvahiPoll* api, const struct timeval* tv,
                         AvahiTimeoutCallback callback, void* userdata) {
  auto* t = new AvahiTimeout{&loopOf(api), nullptr, callback, userdata};
  timeoutArm(t, tv);
  return t;
}

void timeoutFree(AvahiTimeout* t) {
  if (t->timer) t->timer->invalidate();
  delete t;
}

}  // namespace

CAvahiRunLoopPoll::CAvahiRunLoopPoll(CRunLoopRef loop) : _loop(std::move(loop)) {
  _poll.userdata = _loop.get();
  _poll.watch_new = watchNew;
  _poll.watch_update = watchUpdate;
  _poll.watch_get_events = watchGetEvents;
  _poll.watch_free = watchFree;
  _poll.timeout_new = timeoutNew;
  _poll.timeout_update = timeoutArm;
  _poll.timeout_free = timeoutFree;
}

}  // namespace kavra
