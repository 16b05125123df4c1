// Isolated test hosts for integration tests: little machines in namespaces of their own, joined
// by a private bridge, with their own dbus-daemon and avahi-daemon; see docs/testing.md.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/CTestProcess.h"

namespace kavra::test {

// One host, numbered from 1.
struct CTestHost {
  int index = 0;
  std::string name;       // "kavra-h<index>"
  pid_t initPid = 0;      // its first process, as this machine sees it
  std::string ipv4;       // "198.18.0.<index>"
  uint32_t ipv4Number = 0;  // the same, most significant byte first
  std::string ipv6;       // "fd00:6b76::<index>", empty without IPv6
  std::string linkLocal;  // its fe80:: address on eth0, empty without IPv6
};

struct CTestHostsOptions {
  bool dbus = true;   // a dbus-daemon --system on every host
  bool avahi = true;  // an avahi-daemon on every host (needs dbus)
  bool ipv6 = true;   // IPv6 addresses, and avahi uses IPv6
};

class CTestHosts {
 public:
  using Duration = std::chrono::milliseconds;

  // Why hosts cannot be built here (not root, a tool missing), or empty when they can.
  static std::string unavailableReason();

  // Builds `count` hosts (1 to 250) and returns when all of them are up and their daemons
  // answer. Throws std::runtime_error with the harness's own error output on failure. The
  // hosts end when this object is destroyed, and also when this process dies in any way.
  // Build them on the test's own thread (see CTestProcess::start).
  explicit CTestHosts(int count, CTestHostsOptions options = {});
  ~CTestHosts();
  CTestHosts(const CTestHosts&) = delete;
  CTestHosts& operator=(const CTestHosts&) = delete;

  int count() const { return static_cast<int>(_hosts.size()); }
  // The process that holds the bridge's network namespace, as this machine sees it.
  pid_t bridgePid() const { return _bridgePid; }
  // Host `index` (1 to count()); throws std::out_of_range for another index.
  const CTestHost& host(int index) const;

  // Starts `argv` on a host; its output is captured. The process ends at the latest with the
  // hosts. The environment variable KAVRA_TEST_HOST holds the host's index.
  CTestProcessPtr start(int index, std::vector<std::string> argv) const;
  // Starts `argv` on a host and waits for its end, at most `timeout` (then kills it).
  CTestProcessPtr run(int index, std::vector<std::string> argv,
                      Duration timeout = Duration(10000)) const;
  // Starts an agent of this test binary on a host: the binary itself with
  // --kavra-agent=<name> and `args` (see CTestAgent.h).
  CTestProcessPtr startAgent(int index, const std::string& name,
                             std::vector<std::string> args = {}) const;

  // Stops a host's dbus-daemon and waits until it is gone. Its avahi-daemon ends with it.
  void stopDBus(int index) const;
  // Starts a host's dbus-daemon and waits until it answers; when the hosts were built with
  // avahi, also starts avahi-daemon again if it is not running.
  void startDBus(int index) const;
  void stopAvahi(int index) const;
  void startAvahi(int index) const;
  bool isDBusRunning(int index) const;
  bool isAvahiRunning(int index) const;

  // Ends every host and waits until their processes are gone. The destructor calls it; calling
  // it twice does nothing. Throws std::runtime_error when a host's processes remain.
  void shutdown();

  // The command line that runs an agent of this test binary (for start, run, or a wrapper
  // such as "env" in front of it).
  static std::vector<std::string> agentCommand(const std::string& name,
                                               std::vector<std::string> args = {});

  // The harness script and this test binary, as used by the operations above.
  static std::string scriptPath();
  static std::string selfPath();

 private:
  void daemon(int index, const char* action, const char* which) const;

  CTestHostsOptions _options;
  CTestProcessPtr _controller;
  std::vector<CTestHost> _hosts;
  pid_t _bridgePid = 0;
};

}  // namespace kavra::test

// Skips the current test, naming the reason, when test hosts cannot be built on this machine.
#define KAVRA_REQUIRE_TEST_HOSTS()                                                    \
  do {                                                                                \
    if (std::string reason = ::kavra::test::CTestHosts::unavailableReason();          \
        !reason.empty())                                                              \
      GTEST_SKIP() << "isolated test hosts unavailable: " << reason;                 \
  } while (false)
