// The names and identifiers of the local-notification transport.
#include "Advertising/Notification/CDNCStrings.h"

namespace kavra {

const ostrix::CStringRef CDNCStrings::kKavraAdUpdateNotification =
    ostrix::CSTR("TessarkAdUpdateNotification");
// The multicast transport's force notification has this same text, so only the sender ID tells the
// two apart; a registration or post must therefore give the right sender along with the name.
const ostrix::CStringRef CDNCStrings::kKavraForceAdUpdateNotification =
    ostrix::CSTR("TessarkForceAdUpdateNotification");
const ostrix::CStringRef CDNCStrings::kDNCAdvertiserID =
    ostrix::CSTR("com.tessark.kavra.dnc.advertiser");
const ostrix::CStringRef CDNCStrings::kDNCReceiverID =
    ostrix::CSTR("com.tessark.kavra.dnc.receiver");
const ostrix::CStringRef CDNCStrings::kDictKeyAdvertisement = ostrix::CSTR("advertisement");

}  // namespace kavra
