// Text records of net services.
#include "Advertising/Quorlis/NSNetService/CNetServiceRecords.h"

#include <algorithm>

#include "Advertising/Quorlis/CQuorlisPublisher.h"
#include "KavraSupport/CFUtil.h"

namespace kavra {

using ostrix::CString;
using ostrix::CStringRef;

CStringRef CNetServiceRecords::fullName(const CNetService& service) {
  return CString::sprintf("%s.%s@%s", service.name().c_str(), service.type().c_str(),
                          service.domain().c_str());
}

CStringRef CNetServiceRecords::getProtocolSpecificInformation(const CNetService& service) {
  return extractProtocolSpecificInformation(service.protocolSpecificInformation());
}

void CNetServiceRecords::initProtocolSpecificInformation(CNetService& service,
                                                         const CStringRef& text) {
  service.setProtocolSpecificInformation(formatProtocolSpecificInformation(text));
}

int CNetServiceRecords::updateProtocolSpecificInformation(CNetService& service,
                                                          const CStringRef& text) noexcept {
  int result = kDNSServiceDiscoveryInvalid;
  try {
    result = service.updateTextRecord(formatProtocolSpecificInformation2(text), kTextRecordTTL);
  } catch (...) {
    // Too large for one message: refused like any other update.
  }
  if (result != kDNSServiceDiscoveryNoError) {
    CFUtil::LogToConsole(CString::sprintf("Error from DNSServiceRegistrationUpdateRecord: %d", result));
  }
  return result;
}

// The publisher's forms carry what the registration interface wants (a 0x00 at the end of the
// registration form; nothing at all for an empty update): these are the forms of a net service.
std::string CNetServiceRecords::formatProtocolSpecificInformation(const CStringRef& text) {
  std::string form = CQuorlisPublisher::formatInfoForPublish(text);
  form.pop_back();  // its terminating 0x00
  return form;
}

std::string CNetServiceRecords::formatProtocolSpecificInformation2(const CStringRef& text) {
  std::string data = CQuorlisPublisher::formatInfoForUpdate(text);
  if (data.empty()) data.push_back('\0');  // the final length byte, of no bytes
  return data;
}

CStringRef CNetServiceRecords::extractProtocolSpecificInformation(const std::string& form) {
  std::string text = form;
  std::erase(text, '\x01');
  return ostrix::CSTR(text);
}

}  // namespace kavra
