/*
 * Converts IPv4 addresses between dotted text and a host-order number, and reads the host's name.
 * Byte order changes only at the system boundary: ntohl after parsing, htonl in getNetworkOrder.
 */
#include "Ostrix/CInetAddress.h"

#include <arpa/inet.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "Ostrix/CException.h"
#include "Ostrix/CSocket.h"

namespace ostrix {

CInetAddress::CInetAddress(const CString& dotted) : _ipNumber(stringToIPNumber(dotted)) {}

uint32_t CInetAddress::getNetworkOrder() const noexcept { return htonl(_ipNumber); }

CStringRef CInetAddress::ipNumberToString(uint32_t ipNumber) {
  // For 0xC6120001 the shifts give 198, 18, 0 and 1.
  return CString::sprintf("%u.%u.%u.%u", (ipNumber >> 24) & 0xFF, (ipNumber >> 16) & 0xFF,
                          (ipNumber >> 8) & 0xFF, ipNumber & 0xFF);
}

uint32_t CInetAddress::stringToIPNumber(const CString& dotted) {
  // inet_pton takes exactly four decimal parts, unlike inet_aton's shorthand forms.
  in_addr address{};
  if (inet_pton(AF_INET, dotted.getCharPtr(), &address) != 1) {
    CParamException e;
    e.concatMessage("not an IPv4 address: '%@'", &dotted);
    throw e;
  }
  return ntohl(address.s_addr);
}

CStringRef CInetAddress::getHostName(bool withoutDomain) {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is left out of the size, so the zeroed array stays terminated even if the name
  // fills the rest.
  if (gethostname(name, sizeof name - 1) != 0) throw CSocketException("gethostname", "", errno);
  std::string text(name);
  // Without a dot, find gives npos and substr keeps the whole name.
  if (withoutDomain) text = text.substr(0, text.find('.'));
  return CSTR(text);
}

}  // namespace ostrix
