// kavra.conf(5) names every setting that docs/configuration.md lists, so that a setting added
// to the library's table does not go missing from the manual.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ManPages, KavraConfNamesEverySettingOfTheConfigurationDocument) {
  const std::string table = readFile(std::string(KAVRA_SOURCE_DIR) + "/docs/configuration.md");
  const std::string page = readFile(std::string(KAVRA_SOURCE_DIR) + "/tools/kavra/man/kavra.conf.5.scd");
  ASSERT_FALSE(page.empty());
  const std::regex row(R"(^\| `([a-z0-9._-]+)` \|)", std::regex::multiline);
  int settings = 0;
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it) {
    ++settings;
    const std::string key = (*it)[1];
    EXPECT_NE(page.find("\n*" + key + "* = "), std::string::npos) << key << " is not in kavra.conf(5)";
  }
  EXPECT_GT(settings, 0) << "no settings table found in docs/configuration.md";
}

}  // namespace
