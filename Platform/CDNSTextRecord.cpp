/*
 * Converts the strings of a text record between their byte forms. Both parsers fill a local list
 * and move it to the caller's only on success, so a failure leaves that one untouched.
 */
#include "Platform/CDNSTextRecord.h"

#include <cstring>

#include "Ostrix/CString.h"

namespace kavra {

bool CDNSTextRecord::parseRegistrationForm(const char* form, Strings& out) {
  Strings strings;
  std::string_view rest(form);
  // Writing | for 0x01, "a||b" gives "a", "" and "b", but "a|" gives only "a", because the loop
  // ends on an empty rest.
  while (!rest.empty()) {
    std::size_t end = rest.find('\x01');
    std::string_view run = rest.substr(0, end);
    if (run.size() > 255) return false;
    strings.emplace_back(run);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  out = std::move(strings);
  return true;
}

bool CDNSTextRecord::parseWireForm(std::string_view data, Strings& out) {
  Strings strings;
  while (!data.empty()) {
    // The cast keeps lengths of 128 and more from turning negative where char is signed.
    std::size_t length = static_cast<unsigned char>(data[0]);
    if (length + 1 > data.size()) return false;
    strings.emplace_back(data.substr(1, length));
    data.remove_prefix(length + 1);
  }
  out = std::move(strings);
  return true;
}

std::size_t CDNSTextRecord::wireLength(const Strings& strings) noexcept {
  std::size_t length = 0;
  for (const auto& s : strings) length += 1 + s.size();
  return length;
}

std::string CDNSTextRecord::toWireForm(const Strings& strings) {
  std::string wire;
  wire.reserve(wireLength(strings));
  for (const auto& s : strings) {
    // A longer string is cut to 255 bytes, which keeps the length byte and the data in step.
    wire += static_cast<char>(s.size() > 255 ? 255 : s.size());
    wire.append(s, 0, 255);
  }
  return wire;
}

std::string CDNSTextRecord::toResolvedForm(const Strings& strings) {
  std::string joined, resolved;
  for (const auto& s : strings) {
    if (s.find_first_of(std::string_view("\0\x01", 2)) != std::string::npos) return {};
    joined += s;
    if (&s != &strings.front()) resolved += '\x01';
    resolved += s;
  }
  // Checked on the joined text, so a character split between two strings is still accepted.
  if (!ostrix::CString::isValidUTF8(joined)) return {};
  return resolved;
}

}  // namespace kavra
