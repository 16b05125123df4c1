// The text record of a net service as the net-service transports read and write it: the text
// forms of an advertisement's text, the full name of a service, and the replacement of the text
// record of a running publication.
#pragma once

#include <string>

#include "Ostrix/CString.h"
#include "Platform/CNetService.h"

namespace kavra {

// Stateless; every function may be called from any thread (the update from any thread too: the
// net service hands it to its publishing thread).
class CNetServiceRecords {
 public:
  // Time to live of a replaced text record, in seconds.
  static constexpr uint32_t kTextRecordTTL = 90;

  // "<name>.<type>@<domain>": "N._tsk._tcp.@local.".
  static ostrix::CStringRef fullName(const CNetService& service);
  // The service's text record with its run separators removed.
  static ostrix::CStringRef getProtocolSpecificInformation(const CNetService& service);
  // Makes `text` the text record of a publication to come (formatProtocolSpecificInformation).
  static void initProtocolSpecificInformation(CNetService& service, const ostrix::CStringRef& text);
  // Replaces the text record of the running publication with `text` (DNS TXT form, record
  // reference 0, kTextRecordTTL). A refusal is logged ("Error from
  // DNSServiceRegistrationUpdateRecord: <n>") and returned; never throws.
  static int updateProtocolSpecificInformation(CNetService& service,
                                               const ostrix::CStringRef& text) noexcept;

  // The UTF-8 bytes of `text` (null counting as empty) in registration form: runs of 255 bytes,
  // each followed by 0x01 while more bytes remain, then the rest.
  static std::string formatProtocolSpecificInformation(const ostrix::CStringRef& text);
  // The same bytes in DNS TXT form: 0xFF and 255 bytes while more than 255 remain, then one
  // length byte and the rest; an empty text is the single byte 0x00.
  static std::string formatProtocolSpecificInformation2(const ostrix::CStringRef& text);
  // The registration form read back: every 0x01 byte removed, decoded from UTF-8.
  static ostrix::CStringRef extractProtocolSpecificInformation(const std::string& form);
};

}  // namespace kavra
