// The product configuration file: values, defaults, comments and the reports of bad lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "KavraSupport/CKavraConfigFile.h"

using kavra::CKavraConfigFile;

namespace {

// A configuration file of its own for each test, removed afterwards.
class ConfigFile {
 public:
  // The process id keeps test programs running side by side apart, and the counter keeps files
  // within one process apart. Fresh names matter for another reason: a fault is reported once per
  // process and file, so a reused path could silence a report that a test expects.
  explicit ConfigFile(const std::string& content) {
    static int counter = 0;
    _path = ::testing::TempDir() + "kavra-config-" + std::to_string(getpid()) + "-" +
            std::to_string(++counter) + ".conf";
    // The stream is a temporary, closed at the end of this statement, so the content is on file
    // before a configuration is loaded from it.
    std::ofstream(_path) << content;
  }
  ~ConfigFile() { std::remove(_path.c_str()); }
  const std::string& path() const { return _path; }

 private:
  std::string _path;
};

// Loads a file and returns what the load wrote to the console.
std::string loadReporting(const std::string& path, CKavraConfigFile* out = nullptr) {
  ::testing::internal::CaptureStderr();
  // Loading happens in the constructor, so capture has to begin before it. Reports made later,
  // when a value is read, are not part of the returned text.
  CKavraConfigFile config(path);
  if (out) *out = config;
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(CKavraConfigFile, ReadsTheAdvertisingMethodAsWritten) {
  // The value 7 comes back like the others: this reader does not judge which methods exist.
  for (long method : {0L, 1L, 2L, 7L}) {
    ConfigFile file("advertising-method = " + std::to_string(method) + "\n");
    CKavraConfigFile config(file.path());
    EXPECT_EQ(config.advertisingMethod(), method);
  }
}

TEST(CKavraConfigFile, AMissingFileOrSettingMeansDefaultsWithoutAReport) {
  CKavraConfigFile config;
  std::string told = loadReporting(::testing::TempDir() + "no-such-kavra.conf", &config);
  EXPECT_EQ(told, "");
  // An absent method is an empty optional, which a caller can tell from a written 0. The bus has a
  // real default instead.
  EXPECT_EQ(config.advertisingMethod(), std::nullopt);
  EXPECT_EQ(config.notificationBus(), "system");

  ConfigFile other("some-other-setting = 4\n");
  CKavraConfigFile withoutIt(other.path());
  EXPECT_EQ(withoutIt.advertisingMethod(), std::nullopt);
  EXPECT_EQ(withoutIt.integer("some-other-setting"), 4);
}

TEST(CKavraConfigFile, CommentsAndBlanksAreIgnored) {
  // Covers a comment after a value, a tab before the equals sign, and blanks around both sides.
  // The inner spaces of the label are part of its value and stay.
  ConfigFile file(
      "# the product configuration\n"
      "\n"
      "   \t\n"
      "  advertising-method\t=   2   # multicast\n"
      "label = two words here\n");
  CKavraConfigFile config(file.path());
  EXPECT_EQ(config.advertisingMethod(), 2);
  EXPECT_EQ(config.text("label"), "two words here");
}

TEST(CKavraConfigFile, MalformedLinesAreReportedWithFileAndLineAndIgnored) {
  ConfigFile file(
      "advertising-method 2\n"      // 1: no '='
      "= 3\n"                       // 2: no key
      "bad key = 1\n"               // 3: not a name
      "advertising-method =\n"      // 4: no value
      "kept = yes\n");              // 5: fine
  CKavraConfigFile config;
  std::string told = loadReporting(file.path(), &config);
  // Each bad line is reported as path, line number and message, and loading goes on, so the good
  // fifth line is still read.
  for (int line = 1; line <= 4; ++line)
    EXPECT_NE(told.find(file.path() + ":" + std::to_string(line) + ": "), std::string::npos)
        << "line " << line << " in:\n" << told;
  EXPECT_EQ(told.find(file.path() + ":5:"), std::string::npos);
  EXPECT_EQ(config.advertisingMethod(), std::nullopt);
  EXPECT_EQ(config.text("kept"), "yes");
  // The same file is loaded by a new object, yet nothing is written: the record of what was told
  // is shared by the objects, not held in each.
  EXPECT_EQ(loadReporting(file.path()), "") << "each fault is told once per process";
}

TEST(CKavraConfigFile, ValuesThatAreNotIntegersOrOutOfRangeAreReportedOnceAndIgnored) {
  struct Case { const char* value; const char* what; };
  const Case cases[] = {
      {"two", "is not an integer"},
      {"2x", "is not an integer"},
      {"99999999999999999999999", "out of range"},
      {"-99999999999999999999999", "out of range"},
  };
  for (const auto& c : cases) {
    ConfigFile file(std::string("advertising-method = ") + c.value + "\n");
    CKavraConfigFile config(file.path());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(config.advertisingMethod(), std::nullopt) << c.value;
    EXPECT_EQ(config.advertisingMethod(), std::nullopt) << c.value;
    // Three reads through two objects must give one report between them.
    CKavraConfigFile again(file.path());
    EXPECT_EQ(again.advertisingMethod(), std::nullopt) << c.value;
    std::string told = ::testing::internal::GetCapturedStderr();
    auto first = told.find(file.path() + ":1: advertising-method");
    ASSERT_NE(first, std::string::npos) << c.value << ": " << told;
    EXPECT_NE(told.find(c.what), std::string::npos) << told;
    // Searching from one character past the first match finds the path again only if a second
    // report was written.
    EXPECT_EQ(told.find(file.path(), first + 1), std::string::npos) << "told twice: " << told;
  }
}

TEST(CKavraConfigFile, IntegerAndNumberRangesAreChecked) {
  ConfigFile file("small = 5\nbig = 500\nratio = 0.25\nhuge = 1e400\n");
  CKavraConfigFile config(file.path());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(config.integer("small", 0, 10), 5);
  // The file is valid and 500 is an integer; it is refused because this call allows 0 to 10. The
  // report names the line and the range.
  EXPECT_EQ(config.integer("big", 0, 10), std::nullopt);
  EXPECT_EQ(config.number("ratio", 0.0, 1.0), 0.25);
  EXPECT_EQ(config.number("ratio", 0.5, 1.0), std::nullopt);
  // 1e400 is beyond the largest double, about 1.8e308, so it cannot be held as a finite number
  // whatever range the caller gives.
  EXPECT_EQ(config.number("huge", 0.0, 1e300), std::nullopt);
  std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(told.find(":2: big: 500 is out of range [0, 10]"), std::string::npos) << told;
  EXPECT_NE(told.find(":4: huge"), std::string::npos) << told;
}

TEST(CKavraConfigFile, ARepeatedSettingKeepsTheLaterLineAndSaysSo) {
  ConfigFile file("advertising-method = 1\nadvertising-method = 2\n");
  CKavraConfigFile config;
  std::string told = loadReporting(file.path(), &config);
  EXPECT_EQ(config.advertisingMethod(), 2);
  EXPECT_NE(told.find(":2: advertising-method is set again"), std::string::npos) << told;
}

TEST(CKavraConfigFile, TheEnvironmentNamesTheFile) {
  ConfigFile file("advertising-method = 1\n");
  const char* before = std::getenv(CKavraConfigFile::kPathVariable);
  // The old value is copied first, because the pointer from getenv may not survive the setenv that
  // follows.
  std::string saved = before ? before : "";
  setenv(CKavraConfigFile::kPathVariable, file.path().c_str(), 1);
  CKavraConfigFile config;
  // Restored straight after construction, before any check, so other tests see the environment
  // they expect. A variable that was not set is removed, since an empty one is not the same thing.
  if (before)
    setenv(CKavraConfigFile::kPathVariable, saved.c_str(), 1);
  else
    unsetenv(CKavraConfigFile::kPathVariable);
  EXPECT_EQ(config.path(), file.path());
  EXPECT_EQ(config.advertisingMethod(), 1);
}

TEST(CKavraConfigFile, NotificationBusIsSystemSessionOrAnAddress) {
  struct Case { const char* value; const char* bus; bool reported; };
  // An address needs a name before its colon, and several may be joined by semicolons. The last
  // two have no colon or nothing before it, so they fall back to the system bus with a report;
  // accepted values are silent.
  const Case cases[] = {
      {"system", "system", false},
      {"session", "session", false},
      {"unix:path=/run/kavra/bus", "unix:path=/run/kavra/bus", false},
      {"unix:abstract=kavra;tcp:host=127.0.0.1,port=4000", "unix:abstract=kavra;tcp:host=127.0.0.1,port=4000", false},
      {"the-bus", "system", true},
      {":path=/x", "system", true},
  };
  for (const auto& c : cases) {
    ConfigFile file(std::string("notification-bus = ") + c.value + "\n");
    CKavraConfigFile config(file.path());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(config.notificationBus(), c.bus) << c.value;
    std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(!told.empty(), c.reported) << c.value << ": " << told;
  }
}

TEST(CKavraConfigFile, AnUnreadableFileIsReportedAndGivesDefaults) {
  // A directory cannot be read as a file even by a privileged user, whom permission bits might not
  // stop. mkdtemp replaces the six X characters in place, so the string then holds the real path.
  std::string directory = ::testing::TempDir() + "kavra-config-dir-XXXXXX";
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  CKavraConfigFile config;
  std::string told = loadReporting(directory, &config);
  rmdir(directory.c_str());
  EXPECT_NE(told.find(directory + ": is a directory"), std::string::npos) << told;
  EXPECT_EQ(config.advertisingMethod(), std::nullopt);
}
