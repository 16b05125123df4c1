// The product configuration: a plain "key = value" text with '#' comments, read from
// /etc/kavra/kavra.conf unless the environment variable KAVRA_CONFIG names another file.
#pragma once

#include <climits>
#include <map>
#include <optional>
#include <string>

#include "Ostrix/KavraExport.h"

namespace kavra {

// One loaded configuration. Syntax, one setting per line:
//   key = value      blanks around key and value are ignored; the value runs to the line end
//   # text           a comment; '#' anywhere starts one, so values cannot contain '#'
// Keys are letters, digits, '-', '_' and '.'. A key given twice: the later line counts (the
// repetition is reported). Keys this library does not know are kept for their readers.
// Reports go to the console (CFUtil::LogToConsole) as "<file>:<line>: <what is wrong>", each
// at most once per process however often the file is loaded or the value read. Reading is
// thread-safe; the object is copyable.
class KAVRA_EXPORT CKavraConfigFile {
 public:
  // Loads the file named by KAVRA_CONFIG, else kDefaultPath. A missing file means defaults;
  // a malformed line or a value out of range is reported once on the console (file, line, what
  // is wrong) and ignored. Never throws for the file's content.
  CKavraConfigFile();
  // Loads the given file instead (tests, tools).
  explicit CKavraConfigFile(const std::string& path);

  static constexpr const char* kDefaultPath = "/etc/kavra/kavra.conf";
  static constexpr const char* kPathVariable = "KAVRA_CONFIG";

  static constexpr const char* kAdvertisingMethodKey = "advertising-method";
  static constexpr const char* kNotificationBusKey = "notification-bus";

  // "advertising-method": 1 local notifications, 2 multicast, anything else DNS-SD.
  // Absent: nullopt.
  std::optional<long> advertisingMethod() const { return integer(kAdvertisingMethodKey); }

  // "notification-bus": the D-Bus bus of the distributed notifications: "system" (also when
  // absent), "session", or a D-Bus server address such as "unix:path=/run/kavra/bus". A value
  // that is none of these is reported once and gives "system".
  std::string notificationBus() const;

  // A setting as text or as an integer within [min, max]; absent, or (for integer) not an
  // integer in range, gives nullopt (the latter reported once).
  std::optional<std::string> text(const std::string& key) const;
  std::optional<long> integer(const std::string& key, long min = LONG_MIN, long max = LONG_MAX) const;
  std::optional<double> number(const std::string& key, double min, double max) const;

  const std::string& path() const noexcept { return _path; }

 private:
  void load();
  void parseLine(const std::string& line, int lineNumber);
  // A setting read by `parse` (strtol-like); absent, or not wholly a value of that kind, or
  // outside [min, max]: nullopt (the last two reported).
  template <class T, class Parse>
  std::optional<T> read(const std::string& key, T min, T max, const char* kind, Parse parse) const;
  // Tells a fault at a line (0: the file as a whole) on the console, once per process.
  void report(int line, const std::string& what) const;

  std::string _path;
  std::map<std::string, std::pair<std::string, int>> _values;  // key -> (value, line)
};

}  // namespace kavra
