// The identifiers and the notification name of the multicast transport.
#pragma once

#include "Ostrix/CString.h"

namespace kavra {

class CMulticastStrings {
 public:
  // Sender of the force notifications that multicast advertisers post after each broadcast.
  static const ostrix::CStringRef kMulticastAdvertiserID;
  // Sender of the force notifications that starting multicast receivers post.
  static const ostrix::CStringRef kMulticastReceiverID;
  // The notification that makes the other side of this machine act at once: receivers read
  // their socket, advertisers send everything in full.
  static const ostrix::CStringRef kKavraForceAdUpdateNotification;

  CMulticastStrings() = delete;
};

}  // namespace kavra
