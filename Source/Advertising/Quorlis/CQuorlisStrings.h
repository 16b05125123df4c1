// The DNS-SD service types under which this system advertises, and the name of the local
// multicast-DNS domain.
#pragma once

#include "Ostrix/CString.h"

namespace kavra {

// The two service types, built when the library loads.
class CQuorlisStrings {
 public:
  // "_tsk._tcp.": advertisements visible on the network.
  ostrix::CStringRef networkType;
  // "_tsk" + this host's Ethernet hardware address as 12 lower-case hex digits + "._tcp."
  // ("_tsk0242ac110002._tcp."): advertisements visible only to receivers on this host. The
  // first label is 16 characters, within what DNS-SD accepts for a service type.
  ostrix::CStringRef hostType;

  // The types of this host (CNetworkUtils::getEthernetMACAddress('\0')).
  CQuorlisStrings();
  // The types with `hardwareAddress` (tests).
  explicit CQuorlisStrings(const ostrix::CStringRef& hardwareAddress);
};

// The types of this host. Usable from the static initialisers of other files too.
extern const CQuorlisStrings& kQuorlisStrings;
// "local.", the domain of multicast DNS.
extern const ostrix::CStringRef kLocalDomainStr;

}  // namespace kavra
