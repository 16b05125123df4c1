// The machine-local notifications through which the multicast advertisers and receivers of one
// machine prompt each other: the support library's functions, or in-process ones in tests.
#pragma once

#include "KavraSupport/CDistributedNotificationCenter.h"
#include "KavraSupport/CFDictionary.h"
#include "Ostrix/CString.h"

namespace kavra {

// Three functions with the contracts of sendNotification, registerForNotification and
// unregisterForNotifications: after `unregister(observer)` returns, no callback for that
// observer runs (unless it is called from inside one).
struct CLocalNotifications {
  void (*send)(const ostrix::CStringRef& name, const ostrix::CStringRef& sender,
               const CFDictionary* userInfo);
  void (*registerFor)(void* observer, CFNotificationCallback callback,
                      const ostrix::CStringRef& name, const ostrix::CStringRef& sender);
  void (*unregister)(void* observer);

  // The process's distributed notifications (D-Bus, see CDistributedNotificationCenter).
  static CLocalNotifications distributed() noexcept {
    return CLocalNotifications{&sendNotification, &registerForNotification,
                               &unregisterForNotifications};
  }
};

}  // namespace kavra
