/*
 * Posts named notifications as D-Bus signals and hands received ones to registered callbacks.
 * Sending and receiving use separate connections: a post runs on the caller's thread under
 * sendMutex, while a dispatcher thread, started by a registration, owns the receiving connection,
 * runs the callbacks and reconnects with growing pauses. Registrations and the dispatcher's shared
 * state have a second mutex, which is released around callbacks so that they may register and
 * unregister. A received signal passes a check of its sender's user, then parsing, then matching
 * against the registrations.
 */
#include "KavraSupport/CDistributedNotificationCenter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "KavraSupport/CFUtil.h"
#include "KavraSupport/CKavraConfigFile.h"
#include "KavraSupport/CTrustedUsers.h"
#include "Ostrix/CException.h"

namespace kavra {
namespace {

using Clock = std::chrono::steady_clock;
using ostrix::CStringRef;

// Connecting (socket, authentication, Hello, match rule) may take this long before it counts as
// a failure; a send waits at most kFlushTimeout for the bus to take its bytes.
constexpr auto kConnectTimeout = std::chrono::seconds(2);
constexpr auto kFlushTimeout = std::chrono::seconds(1);
// After a failed connection, sends stay quiet this long before trying again.
constexpr auto kSendRetryPause = std::chrono::seconds(1);
// The dispatcher tries again after 1 s, then 2, 4, ... up to 30 s while observers are waiting.
constexpr auto kFirstRetryPause = std::chrono::seconds(1);
constexpr auto kLongestRetryPause = std::chrono::seconds(30);
// How long a process that has just posted keeps its connection at exit (see closeForExit).
constexpr auto kSenderLinger = std::chrono::milliseconds(500);
// The most sending connections whose trust is remembered at once.
constexpr std::size_t kMaxKnownSenders = 4096;
// A registration waits this long for the dispatcher's first connection attempt.
constexpr auto kRegisterWait = std::chrono::seconds(5);
// At process exit, a callback in progress gets this long to finish.
constexpr auto kExitWait = std::chrono::seconds(1);

// Valid UTF-8 without NUL, as a D-Bus string must be.
bool isBusText(std::string_view text) {
  // NUL is valid UTF-8 and needs its own test; the texts are later passed on with c_str(), which
  // would end at it.
  return text.find('\0') == std::string_view::npos && ostrix::CString::isValidUTF8(text);
}

void checkText(std::string_view text, const char* what) {
  if (!isBusText(text)) {
    throw ostrix::CParamException(
        (std::string("sendNotification: the ") + what + " is not valid UTF-8 text without NUL")
            .c_str());
  }
}

std::string describeBus(const std::string& bus) {
  if (bus == "system") return "system bus";
  if (bus == "session") return "session bus";
  return "bus at " + bus;
}

// sd-bus returns errors as negative errno values, while strerror wants the positive number.
std::string reason(int negativeErrno) { return std::strerror(-negativeErrno); }

// Nulls the caller's pointer, so a second call does nothing and post can take a null sendBus as
// the sign to connect again.
void closeBus(sd_bus*& bus) {
  if (!bus) return;
  sd_bus_close(bus);
  sd_bus_unref(bus);
  bus = nullptr;
}

// Waits for the bus's socket (and `wakeFd` when given) until the deadline. Returns >0 when
// something is ready, 0 on time-out, a negative errno on failure.
int waitForBus(sd_bus* bus, Clock::time_point deadline) {
  int events = sd_bus_get_events(bus);
  if (events < 0) return events;
  pollfd fd{sd_bus_get_fd(bus), static_cast<short>(events), 0};
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Less than one millisecond rounds down to 0 and counts as timed out. The test also keeps
  // negative values from poll, which would take them as "wait without limit".
  if (left.count() <= 0) return 0;
  int r = poll(&fd, 1, static_cast<int>(left.count()));
  // An interrupted wait is reported as ready: the caller loops, finds nothing to process and waits
  // again for the time that is left.
  if (r < 0) return errno == EINTR ? 1 : -errno;
  return r;
}

// Runs the connection until authentication and Hello are done, at most until the deadline.
int waitUntilReady(sd_bus* bus, Clock::time_point deadline) {
  for (;;) {
    int r = sd_bus_is_ready(bus);
    // Zero means that the handshake is still going on, so it is driven further by processing and
    // waiting; a positive value means ready and becomes 0 for the caller.
    if (r != 0) return r < 0 ? r : 0;
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return r;
    if (r > 0) continue;
    r = waitForBus(bus, deadline);
    if (r < 0) return r;
    if (r == 0) return -ETIMEDOUT;
  }
}

// Writes what the connection has queued, at most until the deadline. A stalled bus leaves the
// rest queued for the next send (returns 0); a broken one gives a negative errno.
int flushUntil(sd_bus* bus, Clock::time_point deadline) {
  for (;;) {
    int events = sd_bus_get_events(bus);
    if (events < 0) return events;
    // sd-bus asks for POLLOUT while it has output queued, so without that flag everything has been
    // handed to the socket.
    if (!(events & POLLOUT)) return 0;
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return r;
    // Some work was done and more may be possible at once, so the events are asked again before
    // sleeping.
    if (r > 0) continue;
    r = waitForBus(bus, deadline);
    if (r <= 0) return r;
  }
}

// A connection to `bus`, ready to use, or null with `error` set.
sd_bus* openBus(const std::string& busSetting, std::string& error) {
  sd_bus* bus = nullptr;
  int r;
  if (busSetting == "system") {
    r = sd_bus_open_system(&bus);
  } else if (busSetting == "session") {
    r = sd_bus_open_user(&bus);
  } else {
    // The setting is taken as a D-Bus address. A connection built by hand must be told that a bus
    // daemon is at the other end, or it would not say Hello and get a unique name. Each step runs
    // only if the ones before it succeeded.
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, busSetting.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r >= 0) {
    // Limits later calls on this connection that wait for a reply, such as the credentials query
    // in fromTrustedSender, so that a silent daemon cannot hold the dispatcher for longer.
    sd_bus_set_method_call_timeout(
        bus, std::chrono::duration_cast<std::chrono::microseconds>(kConnectTimeout).count());
    r = waitUntilReady(bus, Clock::now() + kConnectTimeout);
  }
  if (r < 0) {
    error = reason(r);
    if (bus) closeBus(bus);
    return nullptr;
  }
  return bus;
}

// Writes one value as a variant. The container's signature must match the type appended into it,
// and a boolean goes through an int because sd-bus reads an int for 'b'.
int appendValue(sd_bus_message* m, const CFDictionary::Value& value) {
  int r;
  switch (value.kind()) {
    case CFDictionary::Value::kText:
      if ((r = sd_bus_message_open_container(m, 'v', "s")) < 0) return r;
      if ((r = sd_bus_message_append_basic(m, 's', value.textValue().c_str())) < 0) return r;
      break;
    case CFDictionary::Value::kInteger: {
      int64_t number = value.integerValue();
      if ((r = sd_bus_message_open_container(m, 'v', "x")) < 0) return r;
      if ((r = sd_bus_message_append_basic(m, 'x', &number)) < 0) return r;
      break;
    }
    case CFDictionary::Value::kBoolean: {
      int flag = value.booleanValue() ? 1 : 0;
      if ((r = sd_bus_message_open_container(m, 'v', "b")) < 0) return r;
      if ((r = sd_bus_message_append_basic(m, 'b', &flag)) < 0) return r;
      break;
    }
    case CFDictionary::Value::kOther:
      return -EINVAL;  // refused before sending
  }
  return sd_bus_message_close_container(m);
}

// The array is opened and closed even without user information, so that the message keeps one
// signature, which readNotification insists on. The boolean before it tells "no dictionary" from
// an empty one.
int appendNotification(sd_bus_message* m, const std::string& name, const std::string& sender,
                       const CFDictionary* userInfo) {
  int r = sd_bus_message_append(m, "ssb", name.c_str(), sender.c_str(), userInfo ? 1 : 0);
  if (r < 0) return r;
  if ((r = sd_bus_message_open_container(m, 'a', "{sv}")) < 0) return r;
  if (userInfo) {
    for (const auto& [key, value] : userInfo->entries()) {
      if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0) return r;
      if ((r = sd_bus_message_append_basic(m, 's', key.c_str())) < 0) return r;
      if ((r = appendValue(m, value)) < 0) return r;
      if ((r = sd_bus_message_close_container(m)) < 0) return r;
    }
  }
  return sd_bus_message_close_container(m);
}

// Reads one variant's content; a type other than text, integer or boolean is skipped and kept
// as "other".
int readValue(sd_bus_message* m, CFDictionary::Value& out) {
  char type;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  // Zero means that nothing is left at this place; an entry with a key but no value is malformed.
  if (r <= 0) return r < 0 ? r : -EBADMSG;
  if (type != 'v' || !contents) return -EBADMSG;
  // Copied because `contents` belongs to the message, while the signature is still compared, and
  // perhaps stored, after further reads.
  std::string signature = contents;
  if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0) return r;
  if (signature == "s") {
    const char* text = nullptr;
    if ((r = sd_bus_message_read_basic(m, 's', &text)) < 0) return r;
    out = CFDictionary::Value::text(text);
  } else if (signature == "b") {
    int flag = 0;
    if ((r = sd_bus_message_read_basic(m, 'b', &flag)) < 0) return r;
    out = CFDictionary::Value::boolean(flag != 0);
  } else if (signature == "x") {
    int64_t number = 0;
    if ((r = sd_bus_message_read_basic(m, 'x', &number)) < 0) return r;
    out = CFDictionary::Value::integer(number);
  } else if (signature == "i") {
    // Narrower integers from other senders are widened to 64 bits; appendValue itself writes 'x'.
    int32_t number = 0;
    if ((r = sd_bus_message_read_basic(m, 'i', &number)) < 0) return r;
    out = CFDictionary::Value::integer(number);
  } else if (signature == "u") {
    uint32_t number = 0;
    if ((r = sd_bus_message_read_basic(m, 'u', &number)) < 0) return r;
    out = CFDictionary::Value::integer(number);
  } else {
    // The content has to be skipped, since a container cannot be left while part of it is unread.
    if ((r = sd_bus_message_skip(m, signature.c_str())) < 0) return r;
    out = CFDictionary::Value::other(signature);
  }
  return sd_bus_message_exit_container(m);
}

// hasUserInfo keeps a notification without a dictionary apart from one with an empty dictionary;
// callbacks get a null pointer for the former.
struct Notification {
  std::string name;
  std::string sender;
  bool hasUserInfo = false;
  CFDictionary userInfo;
};

// Reads a signal of the notification interface; false for one of another shape.
bool readNotification(sd_bus_message* m, Notification& out) {
  if (sd_bus_message_has_signature(m, CDistributedNotificationCenter::kSignature) <= 0)
    return false;
  const char* name = nullptr;
  const char* sender = nullptr;
  int has = 0;
  if (sd_bus_message_read(m, "ssb", &name, &sender, &has) < 0) return false;
  // The pointers belong to the message, so the texts are copied to outlive it.
  out.name = name;
  out.sender = sender;
  out.hasUserInfo = has != 0;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
  int r;
  // At the end of the array the result is 0 and the loop ends normally; a negative one also ends
  // it and makes the return below false.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read_basic(m, 's', &key) < 0) return false;
    CFDictionary::Value value = CFDictionary::Value::other("");
    if (readValue(m, value) < 0) return false;
    if (sd_bus_message_exit_container(m) < 0) return false;
    out.userInfo.set(key, std::move(value));
  }
  return r >= 0 && sd_bus_message_exit_container(m) >= 0;
}

}  // namespace

// Holds the state of both directions. No method takes sendMutex and mutex together, so the two
// need no order between them, and a callback may post.
struct CDistributedNotificationCenter::Impl {
  struct Registration {
    // Names one registration for good, so deliver can note ids and look them up again after the
    // vector has changed.
    uint64_t id;
    void* observer;
    CFNotificationCallback callback;
    std::string name;    // empty: any
    std::string sender;  // empty: any
  };

  Impl(CDistributedNotificationCenter& center, std::string busName)
      : owner(center), bus(std::move(busName)) {}

  // --- console reports ---------------------------------------------------------------------

  void reportUnreachable(const std::string& error) {
    // exchange gives the old value, so an outage is logged once, whichever of the sending and
    // dispatching threads meets it first. markReachable arms the report again.
    if (reportedUnreachable.exchange(true)) return;
    CFUtil::LogToConsole("kavra: distributed notifications: cannot reach the D-Bus " +
                         describeBus(bus) + " (" + error +
                         "); notifications are neither sent nor received until it can be");
  }
  void markReachable() { reportedUnreachable = false; }

  // --- sending -----------------------------------------------------------------------------

  void post(const std::string& name, const std::string& sender, const CFDictionary* userInfo) {
    // Held while connecting and flushing too, so posts from several threads go out one at a time,
    // and a slow bus delays them all.
    std::lock_guard guard(sendMutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!sendBus) {
        // Within the pause the notification is dropped without a report, so that callers do not
        // each sit through a failing connection attempt. After a failure at 10.0 s, a post at 10.4
        // s returns here and one at 11.0 s tries again.
        if (Clock::now() < nextSendAttempt) return;
        std::string error;
        sendBus = openBus(bus, error);
        if (!sendBus) {
          nextSendAttempt = Clock::now() + kSendRetryPause;
          reportUnreachable(error);
          return;
        }
        markReachable();
      }
      int r = sendOn(sendBus, name, sender, userInfo);
      if (r >= 0) {
        lastPost = Clock::now();
        return;
      }
      // The bus went away (a restarted daemon, say): one new connection, one more try.
      closeBus(sendBus);
      // When the second try fails as well, the notification is dropped and reported. sendBus is
      // null by now and no pause was set, so the next post connects at once.
      if (attempt == 1) reportUnreachable(reason(r));
    }
  }

  static int sendOn(sd_bus* bus, const std::string& name, const std::string& sender,
                    const CFDictionary* userInfo) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus, &m, kObjectPath, kInterface, kMember);
    if (r >= 0) r = appendNotification(m, name, sender, userInfo);
    if (r >= 0) r = sd_bus_send(bus, m, nullptr);
    // The connection keeps its own reference to a message it has queued, so this one can go. If
    // creating the message failed, m is null and the call does nothing.
    sd_bus_message_unref(m);
    // sd_bus_send may merely queue the message, and nothing else drives this connection between
    // posts. A flush that runs out of time gives 0 and counts as sent; the rest goes out with a
    // later post.
    if (r >= 0) r = flushUntil(bus, Clock::now() + kFlushTimeout);
    return r;
  }

  // --- registrations -----------------------------------------------------------------------

  void addObserver(void* observer, CFNotificationCallback callback, std::string name,
                   std::string sender) {
    std::unique_lock guard(mutex);
    // Registering the same observer, callback, name and sender again adds no entry, so a
    // notification is not delivered twice for it. A different name makes a separate registration.
    bool known = std::any_of(registrations.begin(), registrations.end(), [&](auto& r) {
      return r.observer == observer && r.callback == callback && r.name == name &&
             r.sender == sender;
    });
    if (!known)
      registrations.push_back({nextId++, observer, callback, std::move(name), std::move(sender)});
    startDispatcher();
    // A callback that registers runs on the dispatcher itself and must not wait here, as it would
    // block the very thread it waits for.
    if (connected || std::this_thread::get_id() == dispatcherId) return;
    // Wait for the dispatcher's attempt, so that what is sent after this call is received.
    uint64_t before = attempts;
    // The request lets the dispatcher skip the rest of its retry pause, and the wake-up ends its
    // sleep. Both are needed: the flag alone would be seen only after the poll.
    attemptRequested = true;
    wake();
    // The wait releases the mutex, which the dispatcher needs to record its attempt. If the
    // attempt fails or time runs out, the registration stays and is served once a connection
    // succeeds.
    changed.wait_for(guard, kRegisterWait,
                     [&] { return connected || attempts > before || stopping; });
  }

  // Replaces an earlier event callback of the same observer. It does not start the dispatcher;
  // addObserver does that.
  void addEventObserver(void* observer, CFNotificationEventCallback callback) {
    std::lock_guard guard(mutex);
    eventObservers[observer] = callback;
  }

  // Once this returns on a thread other than the dispatcher, none of the observer's callbacks is
  // running and none will start unless it registers again, so the caller may then destroy it.
  void removeObserver(void* observer) {
    std::unique_lock guard(mutex);
    registrations.erase(std::remove_if(registrations.begin(), registrations.end(),
                                       [&](auto& r) { return r.observer == observer; }),
                        registrations.end());
    eventObservers.erase(observer);
    calledInBatch.erase(observer);
    // On the dispatcher the callback in progress may be the one that is calling, and waiting for
    // its end would never finish.
    if (std::this_thread::get_id() == dispatcherId) return;
    // The observer is compared as well, so a long callback of another observer does not hold up
    // the caller.
    changed.wait(guard, [&] { return !(callbackRunning && runningObserver == observer); });
  }

  // --- dispatching -------------------------------------------------------------------------

  void deliver(const Notification& n) {
    // Ids are collected first and the callbacks then run without the lock. A registration added by
    // one of these callbacks does not get the current notification.
    std::vector<uint64_t> ids;
    {
      std::lock_guard guard(mutex);
      if (closing) return;
      for (const auto& r : registrations)
        if ((r.name.empty() || r.name == n.name) && (r.sender.empty() || r.sender == n.sender))
          ids.push_back(r.id);
    }
    if (ids.empty()) return;
    CStringRef name = ostrix::CSTR(n.name);
    // post sends a null sender as an empty text, which becomes a null handle again here.
    CStringRef sender = n.sender.empty() ? CStringRef() : ostrix::CSTR(n.sender);
    const CFDictionary* userInfo = n.hasUserInfo ? &n.userInfo : nullptr;
    for (uint64_t id : ids) {
      void* observer;
      CFNotificationCallback callback;
      {
        std::lock_guard guard(mutex);
        if (closing) return;
        // Checked again under the lock: an observer that unregistered meanwhile is skipped.
        auto it = std::find_if(registrations.begin(), registrations.end(),
                               [&](auto& r) { return r.id == id; });
        if (it == registrations.end()) continue;
        observer = it->observer;
        callback = it->callback;
        // Set under the same lock as the lookup. removeObserver therefore either erases first, and
        // the callback is skipped, or sees the flag and waits for the callback to end.
        callbackRunning = true;
        runningObserver = observer;
        if (eventObservers.count(observer)) calledInBatch.insert(observer);
      }
      // An exception must not leave here: it would pass through the C code of sd-bus that called
      // onSignal, and callbackRunning would stay true, blocking removeObserver.
      try {
        callback(&owner, observer, name, sender, userInfo);
      } catch (const std::exception& e) {
        reportCallbackException(e.what());
      } catch (...) {
        reportCallbackException("an exception that is not a std::exception");
      }
      {
        std::lock_guard guard(mutex);
        callbackRunning = false;
        runningObserver = nullptr;
      }
      // Wakes removeObserver and closeForExit, which wait for the callback to end.
      changed.notify_all();
    }
  }

  // Tells `event` to the observers that want it (kBatchEnd: those called in this batch), one at
  // a time, as notification callbacks are called.
  void tell(CNotificationEvent event) {
    // Takes the mutex itself, so the caller must not hold it. As in deliver, the observers are
    // copied first and each is looked up again just before its call.
    std::vector<void*> observers;
    {
      std::lock_guard guard(mutex);
      if (event == CNotificationEvent::kBatchEnd) {
        observers.assign(calledInBatch.begin(), calledInBatch.end());
        // Emptied along with the copy, so calls made after this point count for the next batch,
        // and a batch without such calls tells no one.
        calledInBatch.clear();
      } else {
        for (const auto& [observer, callback] : eventObservers) observers.push_back(observer);
      }
    }
    for (void* observer : observers) {
      CFNotificationEventCallback callback;
      {
        std::lock_guard guard(mutex);
        if (closing) return;
        auto it = eventObservers.find(observer);
        if (it == eventObservers.end()) continue;  // unregistered meanwhile
        callback = it->second;
        callbackRunning = true;
        runningObserver = observer;
      }
      try {
        callback(&owner, observer, event);
      } catch (...) {
        reportCallbackException("an exception from an event callback");
      }
      {
        std::lock_guard guard(mutex);
        callbackRunning = false;
        runningObserver = nullptr;
      }
      changed.notify_all();
    }
  }

  void reportCallbackException(const std::string& what) {
    if (reportedCallbackException.exchange(true)) return;
    CFUtil::LogToConsole("kavra: distributed notifications: a notification callback threw (" +
                         what + "); dropped (later ones are dropped silently)");
  }

  // Called by sd-bus from within sd_bus_process, so on the dispatcher, with the Impl that
  // openReceiver passed. The sender's user is checked before the content is parsed.
  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    Notification n;
    if (self->fromTrustedSender(m) && readNotification(m, n)) self->deliver(n);
    return 0;
  }

  // --- senders -----------------------------------------------------------------------------

  // Whether the connection that sent `m` belongs to a trusted user (CTrustedUsers, setting
  // kTrustedUsersKey), asked of the bus daemon once per sending connection: the sender text
  // inside a notification is the poster's claim, the daemon's credentials are not.
  bool fromTrustedSender(sd_bus_message* m) {
    const char* unique = sd_bus_message_get_sender(m);
    if (!unique) return false;
    if (auto known = trustedSenders.find(unique); known != trustedSenders.end())
      return known->second;
    // Stays -1 when the daemon gives no credentials, for instance because the sending connection
    // has already gone.
    long long user = -1;
    sd_bus_creds* creds = nullptr;
    // Blocks the dispatcher until the daemon answers or the connection's call time-out of 2 s
    // passes; the cache above keeps this from happening for each notification.
    if (sd_bus_get_name_creds(sd_bus_message_get_bus(m), unique, SD_BUS_CREDS_EUID, &creds) >= 0) {
      uid_t euid = 0;
      if (sd_bus_creds_get_euid(creds, &euid) >= 0) user = static_cast<long long>(euid);
    }
    sd_bus_creds_unref(creds);
    const bool trusted = CTrustedUsers::trusts(user, kTrustedUsersKey);
    // Unique names are never reused on one bus; the cache is dropped with the connection, and
    // when it grows past its bound (a flood of short-lived senders).
    if (trustedSenders.size() >= kMaxKnownSenders) trustedSenders.clear();
    trustedSenders.emplace(unique, trusted);
    if (!trusted && !reportedUntrusted.exchange(true)) {
      CFUtil::LogToConsole("kavra: distributed notifications: ignoring the notifications of user " +
                           std::to_string(user) + " (" + unique +
                           "): not root, not this process's user and not named by " +
                           kTrustedUsersKey + " (reported once)");
    }
    return trusted;
  }

  // Runs on the dispatcher: connection with the match rule, or null with `error` set.
  sd_bus* openReceiver(std::string& error, sd_bus_slot** slot) {
    sd_bus* receiver = openBus(bus, error);
    if (!receiver) return nullptr;
    // Waits for the daemon to accept the rule. Once the dispatcher reports itself connected, the
    // signals posted from then on are therefore forwarded to it.
    int r = sd_bus_match_signal(receiver, slot, nullptr, kObjectPath, kInterface, kMember,
                                &Impl::onSignal, this);
    if (r < 0) {
      error = "adding the match rule: " + reason(r);
      closeBus(receiver);
      return nullptr;
    }
    return receiver;
  }

  // Must be called with the mutex held: the new thread takes it before touching shared state, so
  // dispatcherId is set by the time any callback compares against it.
  void startDispatcher() {
    if (dispatcher.joinable()) return;
    if (wakeFd < 0) wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    dispatcher = std::thread([this] { dispatcherMain(); });
    dispatcherId = dispatcher.get_id();
  }

  // The eventfd counts, so a wake-up sent before the dispatcher reaches poll is not lost: that
  // poll returns at once.
  void wake() {
    if (wakeFd < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
  }

  // Each round either makes a connection attempt or handles the connection and then sleeps. The
  // mutex is held at the top of each round and released for connecting, callbacks and sleeping.
  void dispatcherMain() {
    sd_bus* receiver = nullptr;
    sd_bus_slot* slot = nullptr;
    auto retryPause = std::chrono::duration_cast<Clock::duration>(kFirstRetryPause);
    Clock::time_point nextAttempt = Clock::now();
    std::unique_lock guard(mutex);
    while (!stopping) {
      bool wanted = !registrations.empty();
      // Without registrations no connection is opened. A request from addObserver overrides the
      // retry pause.
      if (!receiver && wanted && (attemptRequested || Clock::now() >= nextAttempt)) {
        attemptRequested = false;
        guard.unlock();
        std::string error;
        // A restarted daemon may give out the same unique names again, so answers from an earlier
        // connection must not carry over.
        trustedSenders.clear();
        receiver = openReceiver(error, &slot);
        if (receiver) {
          markReachable();
        } else {
          reportUnreachable(error);
        }
        // Notifications sent during an outage were not received, so observers are told and can
        // catch up. The first connection is no reconnection, which is why everConnected is set
        // after this test.
        if (receiver && everConnected) tell(CNotificationEvent::kReconnected);
        if (receiver) everConnected = true;
        guard.lock();
        ++attempts;
        connected = receiver != nullptr;
        if (receiver) {
          retryPause = kFirstRetryPause;
        } else {
          // Failures in a row wait 1, 2, 4, 8 and 16 s, then 30 s, because the doubled 32 is
          // capped. A success sets the pause back to 1 s.
          nextAttempt = Clock::now() + retryPause;
          retryPause = std::min<Clock::duration>(retryPause * 2, kLongestRetryPause);
        }
        // Releases addObserver, whose condition looks at `connected` and `attempts`; both were
        // changed under the lock just now.
        changed.notify_all();
        continue;
      }
      guard.unlock();
      if (receiver && !runReceiver(receiver)) {
        sd_bus_slot_unref(slot);
        slot = nullptr;
        closeBus(receiver);
        reportUnreachable("the connection was lost");
        // The first attempt after a lost connection comes at once; pauses follow only when an
        // attempt fails.
        nextAttempt = Clock::now();
        guard.lock();
        connected = false;
        continue;
      }
      // `wanted` may be out of date by now, but addObserver sends a wake-up when there is no
      // connection, and that ends even a sleep without limit.
      waitForWork(receiver, wanted ? std::optional(nextAttempt) : std::nullopt);
      guard.lock();
    }
    guard.unlock();
    sd_bus_slot_unref(slot);
    closeBus(receiver);
  }

  // Handles everything the connection has ready (the callbacks run in here); false when the
  // connection is broken.
  bool runReceiver(sd_bus* receiver) {
    for (;;) {
      // One call handles at most one message, so the loop goes on until 0. Notifications that were
      // waiting together thus form one batch with a single kBatchEnd.
      int r = sd_bus_process(receiver, nullptr);
      if (r < 0) {
        // Observers called before the break still get the end of their batch.
        tell(CNotificationEvent::kBatchEnd);
        return false;
      }
      if (r == 0) {
        tell(CNotificationEvent::kBatchEnd);
        // The connection may have closed without an error from processing, so its state is asked
        // as well.
        return sd_bus_is_open(receiver) > 0;
      }
    }
  }

  // Sleeps until the connection or the wake-up descriptor has something, the connection's own
  // time-out, or (without a connection) the next attempt.
  void waitForWork(sd_bus* receiver, std::optional<Clock::time_point> nextAttempt) {
    // The second entry is filled and counted only with a connection. The wake-up descriptor is
    // polled either way, so stop and addObserver can end the sleep.
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {-1, 0, 0}};
    int count = 1;
    int timeoutMs = -1;
    if (receiver) {
      int events = sd_bus_get_events(receiver);
      fds[1] = {sd_bus_get_fd(receiver), static_cast<short>(events < 0 ? 0 : events), 0};
      count = 2;
      uint64_t until = 0;
      // The time-out is an absolute CLOCK_MONOTONIC time in microseconds, and UINT64_MAX means
      // there is none.
      if (sd_bus_get_timeout(receiver, &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t nowUs = uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
        // Rounded up, so that poll does not return just before the time and spin: 1500 us gives
        // (1500 + 999) / 1000 = 2 ms. The cap of 60 s keeps the value within an int; waking early
        // merely costs another round.
        timeoutMs = until <= nowUs ? 0 : static_cast<int>(std::min<uint64_t>((until - nowUs + 999) / 1000, 60000));
      }
    } else if (nextAttempt) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*nextAttempt - Clock::now());
      // An attempt already due gives a negative difference; it is raised to 0 because poll would
      // take -1 as no limit.
      timeoutMs = static_cast<int>(std::clamp<long long>(left.count(), 0, 60000));
    }
    poll(fds, count, timeoutMs);
    uint64_t drained;
    // A read sets the counter back to 0 and the next one fails, as the descriptor is non-blocking.
    // With a counter left standing, each later poll would return at once.
    while (read(wakeFd, &drained, sizeof drained) > 0) {
    }
  }

  void stop() {
    {
      std::lock_guard guard(mutex);
      // Set before the wake-up, so the dispatcher finds it when it next checks its loop condition.
      stopping = true;
    }
    wake();
    if (dispatcher.joinable()) {
      if (std::this_thread::get_id() == dispatcherId)
        dispatcher.detach();
      else
        dispatcher.join();
    }
    std::lock_guard guard(sendMutex);
    closeBus(sendBus);
    if (wakeFd >= 0) close(wakeFd);
    wakeFd = -1;
  }

  // At process exit: no callback starts any more, and one in progress may finish. A process
  // that posted a moment ago keeps its connection open a little longer, so that receivers can
  // still ask the daemon who sent it (a connection that is gone has no credentials, and its
  // notifications are dropped).
  void closeForExit() {
    Clock::time_point posted;
    {
      std::lock_guard guard(sendMutex);
      posted = lastPost;
    }
    // After a post 200 ms ago, 500 - 200 = 300 ms are left to sleep. A process that has not posted
    // still has the zero time point and is not delayed. sendMutex is free again during the sleep.
    const auto left = posted + kSenderLinger - Clock::now();
    if (posted != Clock::time_point{} && left > Clock::duration::zero())
      std::this_thread::sleep_for(left);
    std::unique_lock guard(mutex);
    // From here on deliver and tell return before starting another callback, even halfway through
    // their lists.
    closing = true;
    // Exit may have been called from a callback, which cannot wait for its own end.
    if (std::this_thread::get_id() == dispatcherId) return;
    changed.wait_for(guard, kExitWait, [&] { return !callbackRunning; });
  }

  CDistributedNotificationCenter& owner;
  // Does not change after construction, so it is read without a lock.
  const std::string bus;

  std::mutex sendMutex;
  sd_bus* sendBus = nullptr;
  Clock::time_point nextSendAttempt{};
  Clock::time_point lastPost{};

  std::mutex mutex;  // everything below
  std::condition_variable changed;
  std::vector<Registration> registrations;
  std::map<void*, CFNotificationEventCallback> eventObservers;
  std::set<void*> calledInBatch;  // observers with an event callback called in this batch
  bool everConnected = false;     // dispatcher thread only
  // Ids are not reused, so an id noted by deliver cannot match a registration made later.
  uint64_t nextId = 1;
  bool callbackRunning = false;
  void* runningObserver = nullptr;
  bool connected = false;
  uint64_t attempts = 0;
  bool attemptRequested = false;
  bool stopping = false;
  bool closing = false;
  std::thread dispatcher;
  std::thread::id dispatcherId;
  int wakeFd = -1;

  // Atomic because senders and the dispatcher change it without sharing a lock.
  std::atomic<bool> reportedUnreachable{false};
  std::atomic<bool> reportedUntrusted{false};
  // Sending connection (unique name) -> whether its user is trusted. Dispatcher thread only.
  std::unordered_map<std::string, bool> trustedSenders;
  std::atomic<bool> reportedCallbackException{false};
};

// Made on first use and not deleted, so no destructor takes away the mutexes while threads may
// still use them at exit.
CDistributedNotificationCenter& CDistributedNotificationCenter::shared() {
  static CDistributedNotificationCenter* center = [] {
    auto* made = new CDistributedNotificationCenter(CKavraConfigFile().notificationBus());
    // atexit takes a plain function, so the lambda captures nothing and reaches the object through
    // shared().
    std::atexit([] { shared()._impl->closeForExit(); });
    return made;
  }();
  return *center;
}

CDistributedNotificationCenter::CDistributedNotificationCenter(const std::string& bus)
    : _impl(std::make_unique<Impl>(*this, bus)) {}

// The dispatcher must have ended before Impl goes: destroying a std::thread that is still joinable
// terminates the process.
CDistributedNotificationCenter::~CDistributedNotificationCenter() { _impl->stop(); }

// Throws before anything is sent, so a notification that cannot be written does not look like a
// broken connection to post, which would close it and retry.
void CDistributedNotificationCenter::checkPostable(const CStringRef& name,
                                                   const CStringRef& sender,
                                                   const CFDictionary* userInfo) {
  if (!name) throw ostrix::CNullPointerException("Error: name is null!");
  checkText(name->getStringRef(), "name");
  std::size_t bytes = name->getUTF8Length();
  if (sender) {
    checkText(sender->getStringRef(), "sender");
    bytes += sender->getUTF8Length();
  }
  if (userInfo) {
    for (const auto& [key, value] : userInfo->entries()) {
      checkText(key, "user-information key");
      // readValue keeps a variant of an unsupported type as such a value, so a received dictionary
      // that holds one cannot be passed on unchanged.
      if (value.kind() == CFDictionary::Value::kOther) {
        throw ostrix::CParamException(
            ("sendNotification: the value of \"" + key + "\" has no content to send").c_str());
      }
      if (value.isText()) checkText(value.textValue(), "user-information text");
      // The size is an estimate with 8 bytes added per entry: key "state" with text "ready" counts
      // 5 + 5 + 8 = 18.
      bytes += key.size() + value.textValue().size() + 8;
    }
  }
  // A notification of exactly the limit still passes.
  if (bytes > kMaxNotificationBytes) {
    throw ostrix::CParamException(("sendNotification: the notification (" +
                                   std::to_string(bytes) + " bytes) is larger than " +
                                   std::to_string(kMaxNotificationBytes) + " bytes")
                                      .c_str());
  }
}

void CDistributedNotificationCenter::post(const CStringRef& name, const CStringRef& sender,
                                          const CFDictionary* userInfo) {
  checkPostable(name, sender, userInfo);
  _impl->post(name->getStringRef(), sender ? sender->getStringRef() : std::string(), userInfo);
}

// A null name or sender becomes an empty text, which matches anything in deliver.
void CDistributedNotificationCenter::addObserver(void* observer, CFNotificationCallback callback,
                                                 const CStringRef& name,
                                                 const CStringRef& sender) {
  if (!callback) throw ostrix::CNullPointerException("Error: callback is null!");
  _impl->addObserver(observer, callback, name ? name->getStringRef() : std::string(),
                     sender ? sender->getStringRef() : std::string());
}

void CDistributedNotificationCenter::addEventObserver(void* observer,
                                                      CFNotificationEventCallback callback) {
  if (!callback) throw ostrix::CNullPointerException("Error: callback is null!");
  _impl->addEventObserver(observer, callback);
}

void CDistributedNotificationCenter::removeObserver(void* observer) {
  _impl->removeObserver(observer);
}

// Locks because startDispatcher writes the id under the mutex. Before the thread exists the id is
// the default one, which equals that of no running thread, so the answer is false.
bool CDistributedNotificationCenter::isDispatcherThread() const {
  std::lock_guard guard(_impl->mutex);
  return std::this_thread::get_id() == _impl->dispatcherId;
}

const std::string& CDistributedNotificationCenter::bus() const noexcept { return _impl->bus; }

void sendNotification(const CStringRef& name, const CStringRef& sender,
                      const CFDictionary* userInfo) {
  CDistributedNotificationCenter::shared().post(name, sender, userInfo);
}

void sendNotification(const CStringRef& name, const CStringRef& sender,
                      const CFDictionaryRef& userInfo) {
  CDistributedNotificationCenter::shared().post(name, sender, userInfo.get());
}

// May block for up to 5 s while the first connection is tried, except when called from a callback.
void registerForNotification(void* observer, CFNotificationCallback callback,
                             const CStringRef& name, const CStringRef& sender) {
  CDistributedNotificationCenter::shared().addObserver(observer, callback, name, sender);
}

void registerForNotificationEvents(void* observer, CFNotificationEventCallback callback) {
  CDistributedNotificationCenter::shared().addEventObserver(observer, callback);
}

// Waits for a callback of this observer that is in progress, so the caller must not hold a lock
// which that callback needs.
void unregisterForNotifications(void* observer) {
  CDistributedNotificationCenter::shared().removeObserver(observer);
}

}  // namespace kavra
