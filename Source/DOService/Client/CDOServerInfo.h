// What a client program needs to know of one advertised server to list it and to connect to
// it, and the map of such servers that a client's discovery fills (CDOClient::listen).
#pragma once

#include <map>

#include "Advertising/IAdvertisement.h"
#include "Ostrix/CString.h"
#include "Ostrix/CURL.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

// A plain value, copied freely; its texts and URL are shared with the advertisement it was
// taken from, not copied.
struct KAVRA_EXPORT CDOServerInfo {
  ostrix::CStringRef name;       // the service's name
  CURLRef address;               // the URL to pass to IDOClient::connect
  ostrix::CStringRef uniqueID;   // the service ID
  ostrix::CStringRef sessionID;
  ostrix::CStringRef data;       // the advertisement's data (CDOServer::adMessage)
  bool singleUserMode = false;
  int singleUserID = -1;

  // The facts of an advertised server, as its record gives them.
  static CDOServerInfo fromAdvertisement(const IAdvertisement& ad) {
    return CDOServerInfo{ad.serviceName(),      ad.serviceAddress(),
                         ad.serviceID(),        ad.serviceSessionID(),
                         ad.serviceData(),      ad.serviceSingleUserMode(),
                         ad.serviceSingleUserID()};
  }
};

// Display name (CDOClient::generateUniqueName) -> server, in the order of the names. The
// caller owns it.
using DOServerMap = std::map<const ostrix::CStringRef, CDOServerInfo, ostrix::CStringLess>;

}  // namespace kavra
