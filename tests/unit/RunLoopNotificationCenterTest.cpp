// The in-process notification center: matching by name and object, order, removal (also from
// inside an observer and while another thread is delivering), dropped exceptions.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "Platform/CNotificationCenter.h"

using namespace kavra;

namespace {
// Has no state: the tests need just two objects that can be told apart by their pointers.
struct Thing : ostrix::CSharedObject {};
}  // namespace

TEST(RunLoopNotificationCenter, ObserversGetWhatMatchesTheirNameAndObjectInOrder) {
  CNotificationCenter center;
  ostrix::TSharedRef<Thing> a(new Thing), b(new Thing);
  std::vector<std::string> seen;
  center.addObserver("died", nullptr, [&](const CNotification& n) {
    seen.push_back("any:" + n.name + (n.object.get() == a.get() ? ":a" : ":b"));
  });
  // The second observer is tied to one object, so it stays silent for b, while the third sees both
  // "died" and "born".
  center.addObserver("died", a.get(), [&](const CNotification&) { seen.push_back("a only"); });
  center.addObserver("", nullptr, [&](const CNotification& n) { seen.push_back("all:" + n.name); });
  center.postNotification("died", a);
  center.postNotification("died", b);
  center.postNotification("born", a);
  // Three entries for the first post, two for the second and one for the third. Within a post the
  // order is that in which the observers were added.
  EXPECT_EQ(seen, (std::vector<std::string>{"any:died:a", "a only", "all:died", "any:died:b",
                                            "all:died", "all:born"}));
}

TEST(RunLoopNotificationCenter, RemovedObserversAreNotCalledAndExceptionsAreDropped) {
  CNotificationCenter center;
  int calls = 0;
  CNotificationCenter::ObserverID self = 0;
  // Comes first on purpose: the observers after it are reached only if its exception does not end
  // the delivery.
  center.addObserver("n", nullptr, [](const CNotification&) { throw std::runtime_error("x"); });
  self = center.addObserver("n", nullptr, [&](const CNotification&) {
    ++calls;
    // A removal waits for a running delivery, but here that delivery is its own caller, so waiting
    // would never end. Removing from inside must return at once.
    center.removeObserver(self);  // from inside itself
  });
  const auto later = center.addObserver("n", nullptr, [&](const CNotification&) { ++calls; });
  center.postNotification("n", nullptr);
  // One call for each of the two counting observers: removing one during the delivery does not
  // make the next be skipped.
  EXPECT_EQ(calls, 2);
  center.removeObserver(later);
  center.removeObserver(later);  // unknown by now: ignored
  center.postNotification("n", nullptr);
  EXPECT_EQ(calls, 2);
}

TEST(RunLoopNotificationCenter, RemovalWaitsForADeliveryInProgressOnAnotherThread) {
  CNotificationCenter center;
  std::promise<void> inside, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> running{false};
  const auto id = center.addObserver("n", nullptr, [&](const CNotification&) {
    running = true;
    inside.set_value();
    released.wait();
    running = false;
  });
  std::thread poster([&] { center.postNotification("n", nullptr); });
  // Waits until the observer is running, so the removal below meets a delivery that has begun.
  inside.get_future().wait();
  std::thread remover([&] {
    center.removeObserver(id);
    EXPECT_FALSE(running);  // returned only once the observer had finished
  });
  // The remover may or may not have reached its call by now. The check in its thread holds either
  // way, since the observer clears the flag before it returns.
  release.set_value();
  remover.join();
  poster.join();
}
