// The trusted local users: root, this process's user and those a setting names.
#include "KavraSupport/CTrustedUsers.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "KavraSupport/CKavraConfigFile.h"

namespace kavra {

namespace {

bool names(const std::string& entry, long long user) {
  char* end = nullptr;
  const unsigned long number = std::strtoul(entry.c_str(), &end, 10);
  // The digit test turns away what strtoul alone would accept, such as a sign or leading blanks.
  // An entry of digits only, like "501", is compared as an id and never looked up as an account
  // name, while "501a" goes on to the name lookup.
  if (end && *end == '\0' && std::isdigit(static_cast<unsigned char>(entry[0])))
    return number == static_cast<unsigned long>(user);
  passwd record{}, *found = nullptr;
  std::vector<char> buffer(16384);
  return ::getpwnam_r(entry.c_str(), &record, buffer.data(), buffer.size(), &found) == 0 &&
         found && static_cast<long long>(found->pw_uid) == user;
}

}  // namespace

bool CTrustedUsers::trusts(long long user, const char* settingKey) {
  // Must come before the cast to uid_t, which would turn a negative id into a large positive one.
  if (user < 0) return false;
  if (user == 0 || static_cast<uid_t>(user) == ::geteuid()) return true;
  const std::optional<std::string> listed = CKavraConfigFile().text(settingKey);
  if (!listed) return false;
  std::istringstream list(*listed);
  for (std::string entry; std::getline(list, entry, ',');) {
    // For an entry of blanks only, npos erases everything, and the empty entry is then skipped.
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (!entry.empty() && names(entry, user)) return true;
  }
  return false;
}

}  // namespace kavra
