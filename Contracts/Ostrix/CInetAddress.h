// IPv4 addresses of the library, and this host's name.
#pragma once

#include <cstdint>

#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"

namespace ostrix {

// An IPv4 address held as a number, most significant byte first: 198.18.0.1 is 0xC6120001.
// A plain value: copy it freely.
class KAVRA_EXPORT CInetAddress {
 public:
  // 0.0.0.0, the address that stands for every interface.
  CInetAddress() noexcept = default;
  explicit CInetAddress(uint32_t ipNumber) noexcept : _ipNumber(ipNumber) {}
  // From dotted text ("226.45.45.45"); throws CParamException for any other text.
  explicit CInetAddress(const CString& dotted);

  // The number, most significant byte first.
  uint32_t getIPNumber() const noexcept { return _ipNumber; }
  // The number in network byte order, as socket addresses hold it.
  uint32_t getNetworkOrder() const noexcept;
  // Dotted text.
  CStringRef getString() const { return ipNumberToString(_ipNumber); }
  // 224.0.0.0/4.
  bool isMulticast() const noexcept { return (_ipNumber >> 28) == 0xE; }
  // 127.0.0.0/8.
  bool isLoopback() const noexcept { return (_ipNumber >> 24) == 127; }

  bool operator==(const CInetAddress& other) const noexcept = default;

  // Dotted text of a number ("198.18.0.1").
  static CStringRef ipNumberToString(uint32_t ipNumber);
  // The number of dotted text; throws CParamException for any other text.
  static uint32_t stringToIPNumber(const CString& dotted);

  // This host's name as the system holds it; with `withoutDomain`, only the part before the
  // first dot. Throws CSocketException when the system cannot tell.
  static CStringRef getHostName(bool withoutDomain);

 private:
  uint32_t _ipNumber = 0;
};

}  // namespace ostrix
