// The names, identifiers and timings of the local-notification transport: records travel
// between the processes of this machine as distributed notifications.
#pragma once

#include <cstddef>

#include "Ostrix/CString.h"

namespace kavra {

// Seconds between two periodic broadcasts of a local-notification advertiser.
inline constexpr double kDNCDefaultBroadcastInterval = 45.0;
// Seconds a local-notification receiver keeps a record that is not heard again.
inline constexpr double kDNCDefaultAgingThreshold = 60.0;

class CDNCStrings {
 public:
  // Carries one record: sender kDNCAdvertiserID, user information kDictKeyAdvertisement ->
  // the record's text with the XML declaration.
  static const ostrix::CStringRef kKavraAdUpdateNotification;
  // Posted by a starting receiver (sender kDNCReceiverID, no user information): every
  // local-notification advertiser of the machine answers with all its records.
  static const ostrix::CStringRef kKavraForceAdUpdateNotification;
  // Sender of record notifications.
  static const ostrix::CStringRef kDNCAdvertiserID;
  // Sender of force notifications.
  static const ostrix::CStringRef kDNCReceiverID;
  // Key of the record's text in the user information.
  static const ostrix::CStringRef kDictKeyAdvertisement;

  // Why setScope refused a scope other than kAdScopeLocal.
  static constexpr const char* kLocalOnlyMessage =
      "DNC advertiser capable of local advertising only!";
  // Why addAdvertisement refused a service ID that is already advertised.
  static constexpr const char* kAddFailedMessage = "failed to add advertisement";

  CDNCStrings() = delete;
};

}  // namespace kavra
