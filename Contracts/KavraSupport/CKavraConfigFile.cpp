/*
 * Reads the settings file once, at construction, into a map from key to raw text and line number.
 * Conversion and range checks wait until a getter asks for a value, and the stored line number
 * lets such a late complaint still point at its place in the file. Loading, parsing and the
 * getters tell faults through report, and none of these faults stops the load or throws.
 */
#include "KavraSupport/CKavraConfigFile.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "KavraSupport/CFUtil.h"

namespace kavra {
namespace {

std::string trim(const std::string& text) {
  const char* blanks = " \t\r\f\v";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool isKey(const std::string& key) {
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// A D-Bus server address: one or more "transport:key=value,..." parts separated by ';'.
bool looksLikeBusAddress(const std::string& value) {
  auto colon = value.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (!std::isalnum(static_cast<unsigned char>(value[i]))) return false;
  for (unsigned char c : value)
    if (c <= ' ' || c == 0x7F) return false;
  return true;
}

std::string quoted(const std::string& value) { return "\"" + value + "\""; }

}  // namespace

CKavraConfigFile::CKavraConfigFile() {
  const char* named = std::getenv(kPathVariable);
  // A variable that is set but empty counts as not set.
  _path = named && *named ? named : kDefaultPath;
  load();
}

CKavraConfigFile::CKavraConfigFile(const std::string& path)
    : _path(path) {
  load();
}

void CKavraConfigFile::load() {
  struct stat info {};
  // Opening a directory for reading can succeed on Linux and fail only at the first read, so it is
  // recognised before the stream is opened.
  if (stat(_path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    report(0, "is a directory, not a file; the defaults are used");
    return;
  }
  std::ifstream in(_path);
  if (!in) {
    // errno is saved at once because the string work below may change it. ENOENT stays silent,
    // since a missing file is a normal way to ask for the defaults.
    int error = errno;
    if (error != ENOENT) report(0, std::string("cannot be read (") + std::strerror(error) +
                                       "); the defaults are used");
    return;
  }
  std::string line;
  int lineNumber = 0;
  while (std::getline(in, line)) parseLine(line, ++lineNumber);
  // bad() means a read error, not the ordinary end of the file; settings parsed before it stay in
  // effect.
  if (in.bad()) report(lineNumber, "reading stopped early; the rest of the file is ignored");
}

void CKavraConfigFile::parseLine(const std::string& raw, int lineNumber) {
  // The comment is cut before trimming, so "a = b  # note" leaves "a = b". Without a '#', find
  // gives npos and substr keeps the whole line.
  std::string line = trim(raw.substr(0, raw.find('#')));
  if (line.empty()) return;
  auto equals = line.find('=');
  if (equals == std::string::npos) {
    report(lineNumber, quoted(line) + " is not of the form \"key = value\"; the line is ignored");
    return;
  }
  // Only the first '=' separates, so a value such as "unix:path=/run/kavra/bus" keeps its own.
  std::string key = trim(line.substr(0, equals));
  std::string value = trim(line.substr(equals + 1));
  if (!isKey(key)) {
    report(lineNumber, quoted(key) +
                           " is not a setting name (letters, digits, '-', '_', '.'); the line "
                           "is ignored");
    return;
  }
  if (value.empty()) {
    report(lineNumber, key + " has no value; the line is ignored");
    return;
  }
  // The line number is replaced together with the value, so later range reports name the line that
  // counts.
  bool repeated = !_values.insert_or_assign(key, std::make_pair(value, lineNumber)).second;
  if (repeated) report(lineNumber, key + " is set again; this line counts");
}

std::optional<std::string> CKavraConfigFile::text(const std::string& key) const {
  auto it = _values.find(key);
  if (it == _values.end()) return std::nullopt;
  return it->second.first;
}

template <class T, class Parse>
std::optional<T> CKavraConfigFile::read(const std::string& key, T min, T max, const char* kind,
                                        Parse parse) const {
  auto it = _values.find(key);
  if (it == _values.end()) return std::nullopt;
  const auto& [value, line] = it->second;
  // strtol and strtod set errno on failure but do not clear it on success, so an old ERANGE would
  // otherwise reject a good value.
  errno = 0;
  char* end = nullptr;
  const T number = parse(value.c_str(), &end);
  // An unmoved end means no number was found, and a character left over rejects texts like "10s".
  // NaN is caught here because its comparisons with min and max are both false, which would let it
  // through the range check.
  if (end == value.c_str() || *end != '\0' || std::isnan(static_cast<double>(number))) {
    report(line, key + ": " + quoted(value) + " is not " + kind + "; it is ignored");
    return std::nullopt;
  }
  // On overflow strtol returns LONG_MAX or LONG_MIN, which the default limits would accept; only
  // ERANGE tells the difference. The text "inf" parses without ERANGE, hence the separate test.
  if (errno == ERANGE || std::isinf(static_cast<double>(number)) || number < min || number > max) {
    report(line, key + ": " + value + " is out of range [" + std::to_string(min) + ", " +
                     std::to_string(max) + "]; it is ignored");
    return std::nullopt;
  }
  return number;
}

std::optional<long> CKavraConfigFile::integer(const std::string& key, long min, long max) const {
  return read(key, min, max, "an integer",
              [](const char* text, char** end) { return std::strtol(text, end, 10); });
}

std::optional<double> CKavraConfigFile::number(const std::string& key, double min,
                                               double max) const {
  return read(key, min, max, "a number",
              [](const char* text, char** end) { return std::strtod(text, end); });
}

std::string CKavraConfigFile::notificationBus() const {
  auto value = text(kNotificationBusKey);
  if (!value || *value == "system") return "system";
  if (*value == "session" || looksLikeBusAddress(*value)) return *value;
  // at() cannot throw here, because text() has just found this key.
  report(_values.at(kNotificationBusKey).second,
         std::string(kNotificationBusKey) + ": " + quoted(*value) +
             " is neither \"system\", \"session\" nor a D-Bus address; the system bus is used");
  return "system";
}

void CKavraConfigFile::report(int line, const std::string& what) const {
  // Several parts of a process load the configuration; each fault is told once per process.
  static std::mutex mutex;
  static std::set<std::string> told;
  std::string where = line > 0 ? _path + ":" + std::to_string(line) : _path;
  std::string message = where + ": " + what;
  {
    // The lock covers only the set, so a slow console does not hold up other threads that report.
    // The whole message is the key: the same fault on another line or in another file is told
    // separately.
    std::lock_guard guard(mutex);
    if (!told.insert(message).second) return;
  }
  CFUtil::LogToConsole(message);
}

}  // namespace kavra
