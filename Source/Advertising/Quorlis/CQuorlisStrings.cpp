// The DNS-SD service types of this host.
#include "Advertising/Quorlis/CQuorlisStrings.h"

#include "KavraSupport/CNetworkUtils.h"

namespace kavra {

namespace {

// Builds the two service types inside a function-local static, so they exist as soon as the first
// caller needs them, whatever the order of static initialisation.
const CQuorlisStrings& thisHostsStrings() {
  static const CQuorlisStrings strings;
  return strings;
}

}  // namespace

CQuorlisStrings::CQuorlisStrings()
    : CQuorlisStrings(CNetworkUtils::getEthernetMACAddress('\0')) {}

// A null hardware address counts as empty text, which makes hostType equal to networkType.
CQuorlisStrings::CQuorlisStrings(const ostrix::CStringRef& hardwareAddress)
    : networkType(ostrix::CString::sprintf("%s.%s.", "_tsk", "_tcp")),
      hostType(ostrix::CString::sprintf("%s%s.%s.", "_tsk",
                                        ostrix::nullToEmptyString(hardwareAddress)->getCharPtr(),
                                        "_tcp")) {}

const CQuorlisStrings& kQuorlisStrings = thisHostsStrings();
const ostrix::CStringRef kLocalDomainStr = ostrix::CSTR("local.");

}  // namespace kavra
