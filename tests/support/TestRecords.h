// Small helpers that many tests share: the text of a string handle, advertisement records made
// field by field, and the service IDs of a set.
#pragma once

#include <string>
#include <vector>

#include "Advertising/CAdvertisement.h"
#include "Advertising/IAdReceiver.h"
#include "Ostrix/CString.h"
#include "Ostrix/CURL.h"

namespace kavra::test {

// The text of `s`, "<null>" for a null handle (so a missing value shows in a failure).
inline std::string text(const ostrix::CStringRef& s) {
  return s ? s->getStringRef() : std::string("<null>");
}

// The fields of a test record; a null text leaves its field unset. Name the fields a test cares
// about: makeRecord("A", {.kind = "render", .scope = 1}).
struct RecordFields {
  const char* name = "service";
  const char* kind = "render";
  unsigned long scope = 3;
  const char* url = "tcp://198.51.100.7:7000";  // a documentation address: never local
  unsigned long status = 0;
  const char* host = nullptr;
  const char* description = nullptr;
  const char* session = nullptr;
};

// A record with service ID `id` (null for none) and `fields`.
inline CAdvertisementRef makeRecord(const char* id, const RecordFields& fields = {}) {
  CAdvertisementRef ad(new CAdvertisement());
  if (id) ad->setServiceID(ostrix::CSTR(id));
  if (fields.name) ad->setServiceName(ostrix::CSTR(fields.name));
  if (fields.kind) ad->setServiceKind(ostrix::CSTR(fields.kind));
  if (fields.description) ad->setServiceDescription(ostrix::CSTR(fields.description));
  if (fields.host) ad->setServiceHost(ostrix::CSTR(fields.host));
  if (fields.session) ad->setServiceSessionID(ostrix::CSTR(fields.session));
  ad->setServiceStatus(fields.status);
  ad->setScope(fields.scope);
  if (fields.url) ad->setServiceAddress(CURL::New(fields.url));
  return ad;
}

// A record made the way a server makes its own (the full constructor: this host's name, no
// data, session "s1", not single-user): name `name`, kind "kavra.render", `status`, address
// `url`, no scope.
inline CAdvertisementRef makeServiceRecord(const char* id, const char* url,
                                           unsigned long status = 0,
                                           const char* name = "render") {
  return CAdvertisementRef(new CAdvertisement(
      ostrix::CSTR(id), ostrix::CSTR(name), ostrix::CSTR("kavra.render"),
      ostrix::CSTR("a test service"), nullptr, ostrix::CSTR("s1"), status,
      CURLRef(new CURL(url)), false, -1));
}

// The service IDs of `set`, in its order.
inline std::vector<std::string> ids(const AdvertisementMap& set) {
  std::vector<std::string> out;
  for (const auto& [id, ad] : set) out.push_back(id->getStringRef());
  return out;
}

}  // namespace kavra::test
