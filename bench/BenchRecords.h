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

// Record `i` with the XML declaration, about 330 bytes of text (a local address), as a service server makes one.
inline std::string benchRecordText(int i) {
  CAdvertisementRef ad(new CAdvertisement());
  ad->setServiceID(ostrix::CSTR(benchRecordID(i)));
  ad->setServiceName(ostrix::CSTR("render-node-" + std::to_string(i)));
  ad->setServiceKind(ostrix::CSTR("kavra.render"));
  ad->setServiceDescription(ostrix::CSTR("render farm node, queue of frames, GPU x2"));
  ad->setServiceHost(ostrix::CSTR("studio-render-" + std::to_string(i % 100) + ".local"));
  ad->setServiceSessionID(ostrix::CSTR("session-0042-a9"));
  ad->setServiceNetProtocolInfo(ostrix::CSTR("ipv4,ipv6"));
  ad->setServiceStatus(2);
  ad->setScope(kAdScopeLocal);
  ad->setServiceAddress(CURL::New(("tcp://127.0.0.1:" + std::to_string(7000 + i % 1000)).c_str()));
  return ad->toXMLString(true)->getStringRef();
}

}  // namespace kavra::test
