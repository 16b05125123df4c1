// Distributed notifications between processes of one isolated host, through its real
// dbus-daemon: name and sender filtering, user information, a process hearing itself,
// unregistration under a stream of notifications, one dispatcher thread, the configured bus, and
// a bus that is not there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KavraSupport/CDistributedNotificationCenter.h"
#include "KavraSupport/CFUtil.h"
#include "support/CTestAgent.h"
#include "support/CTestHosts.h"

using namespace kavra;
using namespace kavra::test;
using namespace std::chrono_literals;
using ostrix::CSTR;
using ostrix::CStringRef;

namespace {

const char* const kControl = "org.kavra.test.control";

// "k=v" -> text, "k#7" -> integer, "k?" -> boolean true.
CFDictionary dictionaryOf(const std::vector<std::string>& items) {
  CFDictionary dict;
  for (const auto& item : items) {
    if (auto at = item.find('='); at != std::string::npos)
      dict.set(item.substr(0, at), CFDictionary::Value::text(item.substr(at + 1)));
    else if (auto hash = item.find('#'); hash != std::string::npos)
      dict.set(item.substr(0, hash), CFDictionary::Value::integer(std::stoll(item.substr(hash + 1))));
    else if (!item.empty() && item.back() == '?')
      dict.set(item.substr(0, item.size() - 1), CFDictionary::Value::boolean(true));
  }
  return dict;
}

std::string describeInfo(const CFDictionary* info) {
  if (!info) return "none";
  std::string text = "{";
  for (const auto& [key, value] : info->entries()) {
    text += (text.size() > 1 ? "," : "") + key;
    text += value.isText() ? "=" + value.textValue() : " not text";
  }
  return text + "}";
}

void printNotification(CFNotificationCenterRef center, void* observer, const CStringRef& name,
                       const CStringRef& object, const CFDictionary* info) {
  if (!center->isDispatcherThread()) agentSay("called off the dispatcher thread");
  agentSay("got " + name->getStringRef() + " from " + (object ? object->getStringRef() : "nobody") +
      " info " + describeInfo(info) + " for " + static_cast<const char*>(observer));
}

std::atomic<bool> controlDone{false};
void onControl(CFNotificationCenterRef, void*, const CStringRef& name, const CStringRef&,
               const CFDictionary*) {
  if (name->getStringRef() == "Done") controlDone = true;
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Agents

// args: label, then NAME/SENDER pairs to register for (an empty part: any). Prints "listening",
// one "got ..." line per notification, and ends after the notification Done from the control
// sender (status 1 after 20 s without it).
KAVRA_TEST_AGENT(notifyListen) {
  static std::string label = args.at(0);
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    registerForNotification(label.data(), printNotification,
                            args[i].empty() ? CStringRef() : CSTR(args[i]),
                            args[i + 1].empty() ? CStringRef() : CSTR(args[i + 1]));
  }
  registerForNotification(&controlDone, onControl, CSTR("Done"), CSTR(kControl));
  agentSay("listening");
  for (int i = 0; i < 2000 && !controlDone; ++i) std::this_thread::sleep_for(10ms);
  unregisterForNotifications(label.data());
  unregisterForNotifications(&controlDone);
  agentSay(controlDone ? "done" : "no Done");
  return controlDone ? 0 : 1;
}

// args: NAME, SENDER (empty: none), "-" for no user information or dictionary items.
KAVRA_TEST_AGENT(notifySend) {
  std::vector<std::string> items(args.begin() + 2, args.end());
  CStringRef sender = args.at(1).empty() ? CStringRef() : CSTR(args[1]);
  if (!items.empty() && items[0] == "-") {
    sendNotification(CSTR(args.at(0)), sender, nullptr);
  } else {
    CFDictionary dict = dictionaryOf(items);
    sendNotification(CSTR(args.at(0)), sender, &dict);
  }
  return 0;
}

// args: count. Sends Flood from org.kavra.test.flood with a counter, `count` times (bounded:
// ends early when its input says "stop").
KAVRA_TEST_AGENT(notifyFlood) {
  const long total = std::stol(args.at(0));
  std::atomic<bool> stop{false};
  std::thread watcher([&] { stop = agentWaitFor("stop", 60s); });
  agentSay("flooding");
  for (long i = 0; i < total && !stop; ++i) {
    CFDictionary dict;
    dict.set("n", CFDictionary::Value::integer(i));
    sendNotification(CSTR("Flood"), CSTR("org.kavra.test.flood"), &dict);
  }
  agentSay("flood sent");
  watcher.join();
  return 0;
}

namespace {

// An observer that notices any call that comes after its unregistration returned, any call
// still running at that moment, and any call that does not run on the dispatcher thread.
struct Observer {
  std::atomic<long> calls{0};
  std::atomic<bool> inCallback{false};
  std::atomic<bool> unregistered{false};
  std::atomic<long> violations{0};
  bool unregisterInside = false;
};

void observe(CFNotificationCenterRef center, void* raw, const CStringRef&, const CStringRef&,
             const CFDictionary*) {
  auto* observer = static_cast<Observer*>(raw);
  if (observer->unregistered) ++observer->violations;
  if (!center->isDispatcherThread()) ++observer->violations;  // one dispatcher thread calls all
  observer->inCallback = true;
  std::this_thread::sleep_for(200us);  // widens the window in which unregistration meets a call
  ++observer->calls;
  if (observer->unregisterInside && observer->calls == 5) {
    unregisterForNotifications(observer);
    observer->unregistered = true;
  }
  observer->inCallback = false;
}

}  // namespace

// args: rounds. While Flood notifications keep arriving: each round registers a fresh
// observer, waits for its first calls, unregisters it (from this thread, or from inside its own
// callback in every third round) and frees it; a second observer stays registered throughout.
// Prints "round N calls C" per round, then "violations V" and "steady S".
KAVRA_TEST_AGENT(notifyUnregisterUnderLoad) {
  const int rounds = std::stoi(args.at(0));
  Observer steady;
  registerForNotification(&steady, observe, CSTR("Flood"), CSTR("org.kavra.test.flood"));
  agentSay("listening");
  long violations = 0;
  for (int round = 1; round <= rounds; ++round) {
    auto* observer = new Observer;
    observer->unregisterInside = round % 3 == 0;
    registerForNotification(observer, observe, CSTR("Flood"), CSTR("org.kavra.test.flood"));
    for (int i = 0; i < 2000 && observer->calls < 5; ++i) std::this_thread::sleep_for(5ms);
    if (observer->calls < 5) {
      agentSay("round " + std::to_string(round) + " starved");
      return 1;
    }
    if (!observer->unregisterInside) {
      unregisterForNotifications(observer);
      if (observer->inCallback) ++observer->violations;  // still running after the return
      observer->unregistered = true;
    } else {
      for (int i = 0; i < 2000 && !observer->unregistered; ++i) std::this_thread::sleep_for(1ms);
      unregisterForNotifications(observer);  // a second time, from outside: harmless
    }
    long before = observer->calls;
    std::this_thread::sleep_for(20ms);  // notifications keep coming meanwhile
    if (observer->calls != before) ++observer->violations;
    violations += observer->violations;
    agentSay("round " + std::to_string(round) + " calls " + std::to_string(observer->calls));
    delete observer;  // freed at once: a later call would touch freed memory
  }
  unregisterForNotifications(&steady);
  violations += steady.violations;
  agentSay("violations " + std::to_string(violations));
  agentSay("steady " + std::string(steady.calls > rounds * 5 ? "heard all along" : "starved"));
  return 0;
}

// Takes Flood notifications slowly (50 ms each) until its input says "stop"; prints
// "listening", then "handled N" at the end.
KAVRA_TEST_AGENT(notifySlowReceiver) {
  static std::atomic<long> handled{0};
  auto slow = [](CFNotificationCenterRef, void*, const CStringRef&, const CStringRef&,
                 const CFDictionary*) {
    std::this_thread::sleep_for(50ms);
    ++handled;
  };
  registerForNotification(&handled, slow, CSTR("Flood"), CSTR("org.kavra.test.flood"));
  agentSay("listening");
  agentWaitFor("stop", 60s);
  unregisterForNotifications(&handled);
  agentSay("handled " + std::to_string(handled));
  return 0;
}

// Registers for its own notification Self and sends it; prints "heard myself" when it arrives.
// With the argument "wait-for-go": first reads "go" from its input (the test starts the bus
// meanwhile), then keeps sending every 100 ms (bounded) until it hears itself.
KAVRA_TEST_AGENT(notifySelf) {
  static std::atomic<bool> heard{false};
  auto onSelf = [](CFNotificationCenterRef, void*, const CStringRef&, const CStringRef&,
                   const CFDictionary*) { heard = true; };
  registerForNotification(&heard, onSelf, CSTR("Self"), CSTR("org.kavra.test.self"));
  bool waitForGo = !args.empty() && args[0] == "wait-for-go";
  if (waitForGo) {
    sendNotification(CSTR("Self"), CSTR("org.kavra.test.self"), nullptr);
    agentSay("registered");
    if (!agentWaitFor("go", 30s)) return 3;
  }
  for (int i = 0; i < 600 && !heard; ++i) {
    sendNotification(CSTR("Self"), CSTR("org.kavra.test.self"), nullptr);
    for (int k = 0; k < 10 && !heard; ++k) std::this_thread::sleep_for(10ms);
  }
  unregisterForNotifications(&heard);
  agentSay(heard ? "heard myself" : "never heard myself");
  return heard ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Tests

TEST(NotificationCenter, OnlyTheRegisteredNameFromTheRegisteredSenderReachesACallback) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(1, {.avahi = false});
  auto a = hosts.startAgent(1, "notifyListen", {"A", "Update", "org.kavra.test.a"});
  auto b = hosts.startAgent(1, "notifyListen", {"B", "Update", "org.kavra.test.b", "Other", ""});
  ASSERT_TRUE(a->waitForLine("listening", 10s)) << a->report();
  ASSERT_TRUE(b->waitForLine("listening", 10s)) << b->report();

  const std::vector<std::vector<std::string>> sends = {
      {"Update", "org.kavra.test.a", "advertisement=<ad id=\"1\"/>", "n#7"},
      {"Update", "org.kavra.test.b", "-"},
      {"Update", "org.kavra.test.c", "advertisement=foreign"},
      {"Other", "org.kavra.test.a"},
      {"Other", ""},
      {"Update", "org.kavra.test.a", "flag?", "text=caf\xC3\xA9"},
      {"Done", kControl, "-"},
  };
  for (const auto& send : sends) {
    auto sender = hosts.run(1, CTestHosts::agentCommand("notifySend", send));
    ASSERT_TRUE(sender->succeeded()) << sender->report();
  }
  ASSERT_TRUE(a->wait(20s));
  ASSERT_TRUE(b->wait(20s));
  EXPECT_TRUE(a->succeeded()) << a->report();
  EXPECT_TRUE(b->succeeded()) << b->report();
  EXPECT_EQ(a->output(),
            "listening\n"
            "got Update from org.kavra.test.a info {advertisement=<ad id=\"1\"/>,n not text} for A\n"
            "got Update from org.kavra.test.a info {flag not text,text=caf\xC3\xA9} for A\n"
            "done\n");
  EXPECT_EQ(b->output(),
            "listening\n"
            "got Update from org.kavra.test.b info none for B\n"
            "got Other from org.kavra.test.a info {} for B\n"
            "got Other from nobody info {} for B\n"
            "done\n");
}

TEST(NotificationCenter, AProcessHearsItsOwnNotifications) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(1, {.avahi = false});
  auto self = hosts.run(1, CTestHosts::agentCommand("notifySelf", {}), 30s);
  EXPECT_TRUE(self->succeeded()) << self->report();
  EXPECT_EQ(self->output(), "heard myself\n");
  EXPECT_EQ(self->errors(), "");
}

TEST(NotificationCenter, AnUnregisteredObserverIsNeverCalledAgainWhileNotificationsKeepArriving) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(1, {.avahi = false});
  constexpr int kRounds = 30;
  auto observer = hosts.startAgent(1, "notifyUnregisterUnderLoad", {std::to_string(kRounds)});
  ASSERT_TRUE(observer->waitForLine("listening", 10s)) << observer->report();
  auto flood = hosts.startAgent(1, "notifyFlood", {"2000000"});
  ASSERT_TRUE(flood->waitForLine("flooding", 10s)) << flood->report();
  ASSERT_TRUE(observer->wait(120s)) << observer->report();
  flood->send("stop\n");
  EXPECT_TRUE(flood->wait(30s)) << flood->report();
  EXPECT_TRUE(observer->succeeded()) << observer->report();
  EXPECT_EQ(count(observer->output(), " calls "), kRounds) << observer->report();
  EXPECT_NE(observer->output().find("violations 0\n"), std::string::npos) << observer->report();
  EXPECT_NE(observer->output().find("steady heard all along\n"), std::string::npos)
      << observer->report();
}

TEST(NotificationCenter, ASlowReceiverDoesNotHoldUpTheSender) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(1, {.avahi = false});
  auto slow = hosts.startAgent(1, "notifySlowReceiver", {});
  ASSERT_TRUE(slow->waitForLine("listening", 10s)) << slow->report();
  // Taking all 400 would keep the receiver busy for 20 s; the sender must be done long before.
  auto flood = hosts.startAgent(1, "notifyFlood", {"400"});
  ASSERT_TRUE(flood->waitForLine("flood sent", 10s)) << flood->report();
  flood->send("stop\n");
  slow->send("stop\n");
  ASSERT_TRUE(flood->wait(10s));
  ASSERT_TRUE(slow->wait(10s));
  EXPECT_TRUE(flood->succeeded()) << flood->report();
  EXPECT_EQ(flood->errors(), "");
  EXPECT_TRUE(slow->succeeded()) << slow->report();
}

TEST(NotificationCenter, WithoutABusSendingAndRegisteringSayItOnceAndRecoverWhenItComes) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(1, {.avahi = false});
  hosts.stopDBus(1);
  auto self = hosts.startAgent(1, "notifySelf", {"wait-for-go"});
  ASSERT_TRUE(self->waitForLine("registered", 20s)) << self->report();
  hosts.startDBus(1);
  self->send("go\n");
  ASSERT_TRUE(self->wait(90s)) << self->report();
  EXPECT_TRUE(self->succeeded()) << self->report();
  EXPECT_EQ(self->output(), "registered\nheard myself\n");
  EXPECT_EQ(count(self->errors(), "cannot reach the D-Bus system bus"), 1) << self->errors();
}

TEST(NotificationCenter, TheBusOfTheConfigurationCarriesTheNotifications) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(1, {.avahi = false});
  hosts.stopDBus(1);  // with the system bus gone, only the configured bus can carry them
  const std::string address = "unix:path=/run/kavra-notification-test-bus";
  auto bus = hosts.start(1, {"dbus-daemon", "--session", "--nofork", "--print-address",
                             "--address=" + address});
  ASSERT_TRUE(bus->waitForOutput(address, 10s)) << bus->report();
  const std::string config = ::testing::TempDir() + "kavra-notification-bus.conf";
  std::ofstream(config) << "notification-bus = " << address << "\n";
  std::vector<std::string> argv = CTestHosts::agentCommand("notifySelf", {});
  argv.insert(argv.begin(), {"env", "KAVRA_CONFIG=" + config});
  auto self = hosts.run(1, argv, 30s);
  std::remove(config.c_str());
  EXPECT_TRUE(self->succeeded()) << self->report();
  EXPECT_EQ(self->output(), "heard myself\n");
  EXPECT_EQ(self->errors(), "") << "nothing was sent to the system bus";
}
