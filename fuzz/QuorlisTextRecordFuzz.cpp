// Fuzz target: arbitrary bytes as the DNS TXT data of a resolved DNS-SD instance, taken the way
// a DNS-SD receiver takes it: the TXT strings, their resolved form, the joined text, then the
// advertisement rebuilt from it. Whatever arrives, the receiver either yields no advertisement,
// fails with the library's exception, or yields a record whose address is the resolved one and
// whose ID and name are set.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Advertising/Quorlis/CQuorlisAdvertisement.h"
#include "Advertising/Quorlis/CRAdReceiver2.h"
#include "Ostrix/CException.h"
#include "Platform/CDNSTextRecord.h"

using kavra::CAdvertisementRef;
using kavra::CDNSTextRecord;
using kavra::CQuorlisAddress;
using kavra::CQuorlisAdvertisement;
using kavra::CQuorlisAdvertisementRef;
using kavra::CRAdReceiver2;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CDNSTextRecord::Strings strings;
  if (!CDNSTextRecord::parseWireForm(
          std::string_view(reinterpret_cast<const char*>(data), size), strings)) {
    return 0;
  }
  const std::string resolved = CDNSTextRecord::toResolvedForm(strings);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(7000);
  address.sin_addr.s_addr = htonl(0x0A000107);  // 10.0.1.7
  CQuorlisAdvertisementRef instance(new CQuorlisAdvertisement(
      ostrix::CSTR("render-11111111-1111-1111-1111-111111111111"), ostrix::CSTR("_tsk._tcp."),
      ostrix::CSTR("local.")));
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  instance->addAddress(raw, raw, resolved.c_str(), false);

  std::vector<CQuorlisAddress> list;
  instance->getAddresses(list);
  check(list.size() == 1 && list[0].textRecord());
  // The runs joined again: the strings themselves, or nothing when they were no text.
  std::string joined;
  for (const auto& s : strings) joined += s;
  check(std::string(list[0].textRecord()) == joined || resolved.empty());

  CAdvertisementRef ad;
  try {
    ad = CRAdReceiver2::quorlisToAdvertisement(instance);
  } catch (const ostrix::CException&) {
    return 0;
  }
  if (!ad) return 0;
  check(ad->serviceAddress()->getString()->getStringRef() == "tcp://10.0.1.7:7000");
  check(ad->serviceID() && ad->serviceName());
  (void)ad->toXMLString(true);
  return 0;
}
