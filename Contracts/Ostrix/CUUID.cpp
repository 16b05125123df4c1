/*
 * Makes random UUID text with libuuid and checks whether a text has the same 36-character layout;
 * the check looks at digits and hyphens alone, not at the version or variant bits.
 */
#include "Ostrix/CUUID.h"

#include <uuid/uuid.h>

#include <cctype>

namespace ostrix {

CStringRef CUUID::NewString() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  // The extra byte holds the terminating NUL that libuuid writes.
  char text[kStringLength + 1];
  uuid_unparse_upper(uuid, text);
  return CStringRef(new CString(text, static_cast<std::size_t>(kStringLength)));
}

bool CUUID::IsUUIDString(const CStringRef& text) noexcept {
  if (!text || text->getUTF8Length() != static_cast<std::size_t>(kStringLength)) return false;
  const std::string& s = text->getStringRef();
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace ostrix
