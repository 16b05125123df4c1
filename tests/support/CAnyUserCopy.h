// Running agents as another user in integration tests: user nobody, from a copy of the test
// binary that every user may reach.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/CTestHosts.h"

namespace kavra::test {

// The command prefix that runs a program as user nobody (uid and gid 65534, no groups).
inline const char* const kNobody[] = {"setpriv", "--reuid=65534", "--regid=65534",
                                      "--clear-groups"};

inline std::vector<std::string> asNobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(), std::begin(kNobody), std::end(kNobody));
  return argv;
}

// A copy of this test binary in a directory that every user may enter: the checkout may lie in a
// directory that only its owner can enter (a home of mode 0700), where user nobody cannot reach
// it. The binary carries the library's objects (tests link them statically), so it needs nothing
// else of the build tree. Removed with the object.
class CAnyUserCopy {
 public:
  CAnyUserCopy() {
    char pattern[] = "/tmp/kavra-any-user-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    _directory = pattern;
    try {
      copyInto();
    } catch (...) {
      remove();
      throw;
    }
  }
  ~CAnyUserCopy() { remove(); }
  CAnyUserCopy(const CAnyUserCopy&) = delete;
  CAnyUserCopy& operator=(const CAnyUserCopy&) = delete;

  // The command that runs agent `name` of the copy as user nobody.
  std::vector<std::string> agentAsNobody(const std::string& name, std::vector<std::string> args) const {
    std::vector<std::string> argv = CTestHosts::agentCommand(name, std::move(args));
    argv[0] = _binary;
    return asNobody(std::move(argv));
  }

 private:
  void copyInto() {
    namespace fs = std::filesystem;
    fs::permissions(_directory, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    _binary = (_directory / "kavra_integration_tests").string();
    fs::copy_file(CTestHosts::selfPath(), _binary);
  }
  void remove() noexcept {
    std::error_code ignored;
    std::filesystem::remove_all(_directory, ignored);
  }

  std::filesystem::path _directory;
  std::string _binary;
};

}  // namespace kavra::test
