// The product configuration: a plain "key = value" text with '#' comments, read from
// /etc/kavra/kavra.conf unless the environment variable KAVRA_CONFIG names another file.
#pragma once

#include <map>
#include <optional>
#include <climits>
#include <string>

namespace kavra {

class CKavraConfigFile {
 public:
  // Loads the file named by KAVRA_CONFIG, else kDefaultPath. A missing file means defaults;
  // a malformed line or a value out of range is reported once on the console (file, line, what
  // is wrong) and ignored. Never throws for the file's content.
  CKavraConfigFile();
  // Loads the given file instead (tests, tools).
  explicit CKavraConfigFile(const std::string& path);

  static constexpr const char* kDefaultPath = "/etc/kavra/kavra.conf";
  static constexpr const char* kPathVariable = "KAVRA_CONFIG";

  // "advertising-method": 1 local notifications, 2 multicast, anything else DNS-SD.
  // Absent: nullopt.
  std::optional<long> advertisingMethod() const { return integer("advertising-method"); }

  // A setting as text or as an integer within [min, max]; absent, or (for integer) not an
  // integer in range, gives nullopt (the latter reported once).
  std::optional<std::string> text(const std::string& key) const;
  std::optional<long> integer(const std::string& key, long min = LONG_MIN, long max = LONG_MAX) const;
  std::optional<double> number(const std::string& key, double min, double max) const;

  const std::string& path() const noexcept { return _path; }

 private:
  void load();
  void report(int line, const std::string& what) const;

  std::string _path;
  std::map<std::string, std::pair<std::string, int>> _values;  // key -> (value, line)
};

}  // namespace kavra
