// Distributed notifications between the processes of one machine, carried as D-Bus broadcast
// signals (docs/notifications.md describes the signal).
#pragma once

#include <memory>
#include <string>

#include "KavraSupport/CFDictionary.h"
#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

class CDistributedNotificationCenter;
using CFNotificationCenterRef = CDistributedNotificationCenter*;

// What a notification calls: the center, the observer given at registration, the notification's
// name, its sender identifier (null when it has none) and its user information (null when it
// carried none). Runs on the center's dispatcher thread; exceptions it lets escape are dropped.
using CFNotificationCallback = void (*)(CFNotificationCenterRef center, void* observer,
                                        const ostrix::CStringRef& name,
                                        const ostrix::CStringRef& object,
                                        const CFDictionary* userInfo);

// What happens to a center's delivery beside notifications: the end of a batch (every
// notification that had arrived has been delivered; observers that take notifications one by
// one can do their work once per batch), and a connection to the bus made again after it was
// lost (notifications sent meanwhile are lost: observers ask again, or send again).
enum class CNotificationEvent { kBatchEnd, kReconnected };
// What an event calls: the center, the observer given at registration and the event. Runs on
// the center's dispatcher thread, like notification callbacks.
using CFNotificationEventCallback = void (*)(CFNotificationCenterRef center, void* observer,
                                             CNotificationEvent event);

// One process's end of the notifications: a connection that sends and a dispatcher thread with
// a connection that receives. Every notification sent on the bus by anyone, this process
// included, reaches each registration whose name and sender it matches.
//
// The sender is an identifier that the posting program chooses ("com.example.kavra.dnc.
// advertiser"); the bus does not check it, so any program on the bus can claim any sender.
//
// When the bus cannot be reached, posting and registering say so once on the console and do
// nothing else (no exception); the center connects again later on its own (docs/notifications.md).
class KAVRA_EXPORT CDistributedNotificationCenter {
 public:
  // The D-Bus signal that carries a notification.
  static constexpr const char* kObjectPath = "/org/kavra/DistributedNotifications";
  static constexpr const char* kInterface = "org.kavra.DistributedNotifications1";
  static constexpr const char* kMember = "Notification";
  static constexpr const char* kSignature = "ssba{sv}";
  // The setting that names the users, beyond root and this process's own, whose processes'
  // notifications are delivered (user names or numeric ids, separated by commas). The
  // notifications of any other user's processes are dropped before any callback, whatever
  // sender identifier they claim: the user is the bus daemon's credential of the sending
  // connection.
  static constexpr const char* kTrustedUsersKey = "notification-trusted-users";
  // Largest notification accepted for sending: name, sender, keys and texts together.
  static constexpr std::size_t kMaxNotificationBytes = 1 << 20;

  // The process's center, on the bus that the configuration names ("notification-bus":
  // system, session or an address; see CKavraConfigFile). Made on first use, never destroyed.
  static CDistributedNotificationCenter& shared();

  // A center of its own on `bus` ("system", "session" or a D-Bus address): its own connections
  // and dispatcher, as a separate process would have. Mostly for tests and tools.
  explicit CDistributedNotificationCenter(const std::string& bus);
  // Stops the dispatcher and closes the connections. Must not run on its own dispatcher.
  ~CDistributedNotificationCenter();
  CDistributedNotificationCenter(const CDistributedNotificationCenter&) = delete;
  CDistributedNotificationCenter& operator=(const CDistributedNotificationCenter&) = delete;

  // Sends one notification; returns once it has been handed to the bus, never waiting for any
  // receiver. `sender` may be null (no sender), `userInfo` may be null (no user information).
  // Throws CNullPointerException "Error: name is null!" for a null name, CParamException for
  // texts that are not valid UTF-8 (or hold a NUL byte), for a value that cannot be sent (one
  // of kind kOther) and for a notification larger than kMaxNotificationBytes. Any thread,
  // callbacks included.
  void post(const ostrix::CStringRef& name, const ostrix::CStringRef& sender,
            const CFDictionary* userInfo);
  // The checks of post, without posting: throws what post throws for a notification it would
  // refuse. Any thread.
  static void checkPostable(const ostrix::CStringRef& name, const ostrix::CStringRef& sender,
                            const CFDictionary* userInfo);

  // Makes `callback(center, observer, ...)` run for every notification called `name` sent by
  // `sender`. A null or empty name or sender matches any. The same registration made twice is
  // kept once. In effect when this returns: a notification sent afterwards reaches it. Any
  // thread, callbacks included. Throws CNullPointerException for a null callback.
  void addObserver(void* observer, CFNotificationCallback callback,
                   const ostrix::CStringRef& name, const ostrix::CStringRef& sender);

  // Makes `callback(center, observer, event)` run for the events of this center: kBatchEnd
  // after a batch in which a notification callback of `observer` ran, kReconnected whenever the
  // dispatcher's connection to the bus is made again after a loss. Kept once per observer (a
  // second call replaces the callback); ended by removeObserver. Any thread.
  void addEventObserver(void* observer, CFNotificationEventCallback callback);

  // Ends every registration of `observer` (its event registration too). When it returns, no callback for that observer is
  // running or will run, so the observer may be freed at once; called from a callback on the
  // dispatcher it does not wait (only that callback can be running). Waiting for a running
  // callback, it must not be called while holding a lock that callback needs.
  void removeObserver(void* observer);

  // Whether the calling thread is this center's dispatcher.
  bool isDispatcherThread() const;
  // The bus this center uses, as configured ("system", "session" or the address).
  const std::string& bus() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

// The process's center (CDistributedNotificationCenter::shared()) through plain functions.
KAVRA_EXPORT void sendNotification(const ostrix::CStringRef& name, const ostrix::CStringRef& sender,
                      const CFDictionary* userInfo);
KAVRA_EXPORT void sendNotification(const ostrix::CStringRef& name, const ostrix::CStringRef& sender,
                      const CFDictionaryRef& userInfo);
KAVRA_EXPORT void registerForNotification(void* observer, CFNotificationCallback callback,
                             const ostrix::CStringRef& name, const ostrix::CStringRef& sender);
KAVRA_EXPORT void unregisterForNotifications(void* observer);
KAVRA_EXPORT void registerForNotificationEvents(void* observer,
                                                CFNotificationEventCallback callback);

}  // namespace kavra
