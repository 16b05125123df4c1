// The identifiers and the notification name of the multicast transport.
#include "Advertising/Multicast/CMulticastStrings.h"

namespace kavra {

const ostrix::CStringRef CMulticastStrings::kMulticastAdvertiserID =
    ostrix::CSTR("com.tessark.kavra.multicast.advertiser");
const ostrix::CStringRef CMulticastStrings::kMulticastReceiverID =
    ostrix::CSTR("com.tessark.kavra.multicast.receiver");
const ostrix::CStringRef CMulticastStrings::kKavraForceAdUpdateNotification =
    ostrix::CSTR("TessarkForceAdUpdateNotification");

}  // namespace kavra
