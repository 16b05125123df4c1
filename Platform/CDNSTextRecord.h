// The byte forms of a DNS-SD text record: its TXT strings, the registration form (strings
// separated by 0x01, ended by 0x00), the DNS wire form (each string after its length byte) and
// the resolved form handed to resolver replies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavra {

class CDNSTextRecord {
 public:
  using Strings = std::vector<std::string>;

  // Splits the registration form (read up to its 0x00) at its 0x01 bytes. An empty text gives
  // no strings. False (and `out` untouched) when a string is longer than 255 bytes.
  static bool parseRegistrationForm(const char* form, Strings& out);
  // Reads the DNS wire form. False (and `out` untouched) when a length runs past the end.
  static bool parseWireForm(std::string_view data, Strings& out);
  // The wire form's length: every string plus its length byte.
  static std::size_t wireLength(const Strings& strings) noexcept;
  static std::string toWireForm(const Strings& strings);

  // The strings joined by 0x01 (the terminating 0x00 is the std::string's own), so that removing
  // every 0x01 gives the text back; "" when the joined strings are not UTF-8 text or hold a
  // 0x00 or 0x01 byte (then the record holds no text of ours).
  static std::string toResolvedForm(const Strings& strings);
};

}  // namespace kavra
