// For benchmark programs: the advertisement records of a farm's service servers, by number.
#pragma once

#include <cstdio>
#include <string>

#include "Advertising/CAdvertisement.h"
#include "Ostrix/CString.h"
#include "Ostrix/CURL.h"

namespace kavra::test {

// The service ID of record `i`.
inline std::string benchRecordID(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "3f2a9c4e-1b7d-4e8a-9c3f-%012d", i);
  return id;
}

// Record `i` with the XML declaration, about 330 bytes of text, as a service server makes one;
// its address is this machine's, or with `otherHosts` that of one of 100 other hosts
// (198.51.100.1 to .100) advertising to the network too, as a receiver takes them in from it.
inline std::string benchRecordText(int i, bool otherHosts = false) {
  const std::string host = otherHosts ? "198.51.100." + std::to_string(1 + i % 100) : "127.0.0.1";
  CAdvertisementRef ad(new CAdvertisement());
  ad->setServiceID(ostrix::CSTR(benchRecordID(i)));
  ad->setServiceName(ostrix::CSTR("render-node-" + std::to_string(i)));
  ad->setServiceKind(ostrix::CSTR("kavra.render"));
  ad->setServiceDescription(ostrix::CSTR("render farm node, queue of frames, GPU x2"));
  ad->setServiceHost(ostrix::CSTR("studio-render-" + std::to_string(i % 100) + ".local"));
  ad->setServiceSessionID(ostrix::CSTR("session-0042-a9"));
  ad->setServiceNetProtocolInfo(ostrix::CSTR("ipv4,ipv6"));
  ad->setServiceStatus(2);
  ad->setScope(otherHosts ? kAdScopeLocal | kAdScopeNetwork : kAdScopeLocal);
  ad->setServiceAddress(CURL::New(("tcp://" + host + ":" + std::to_string(7000 + i % 1000)).c_str()));
  return ad->toXMLString(true)->getStringRef();
}

}  // namespace kavra::test
