// Which local users a process trusts: root, its own user, and the users a setting of the
// configuration file names. The client trusts the servers of these users (local-trusted-users),
// and the notification center the senders of these users (notification-trusted-users).
#pragma once

#include "Ostrix/KavraExport.h"

namespace kavra {

class KAVRA_EXPORT CTrustedUsers {
 public:
  // Whether `user` (a numeric user id; negative for an unknown one) is root, the effective
  // user of this process, or named by the setting `settingKey` of the configuration file (user
  // names or numeric ids, separated by commas; blanks around each are ignored). Reads the file
  // each time. Any thread.
  static bool trusts(long long user, const char* settingKey);
};

}  // namespace kavra
