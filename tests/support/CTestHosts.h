// Isolated test hosts for integration tests: little machines in namespaces of their own, joined
// by a private bridge (or by one bridge per subnet and a router host), with their own dbus-daemon
// and avahi-daemon; see docs/testing.md.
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
  std::string ipv4;       // "198.18.<subnet - 1>.<index>"
  uint32_t ipv4Number = 0;  // the same, most significant byte first
  std::string ipv6;       // "fd00:6b76::<index>" in subnet 1, empty without IPv6
  std::string linkLocal;  // its fe80:: address on eth0, empty without IPv6
  int subnet = 1;         // 1 to CTestHostsOptions::subnets
};

// An IPv6 address as service addresses write it: eight groups in hexadecimal, joined by dots
// ("fd00:6b76::1" -> "fd00.6b76.0.0.0.0.0.1"); empty for a text that is no IPv6 address.
std::string dottedIPv6(const std::string& text);

// The host that joins the subnets: eth<S-1> in subnet S, forwarding unicast between them.
struct CTestRouter {
  std::string name;               // "kavra-router"
  pid_t initPid = 0;
  std::vector<std::string> ipv4;  // [S-1]: its address in subnet S, "198.18.<S-1>.254"
  std::vector<std::string> ipv6;  // the same for IPv6, empty without IPv6
  bool reflector = false;         // whether its avahi-daemon reflects mDNS between the subnets
};

struct CTestHostsOptions {
  bool dbus = true;   // a dbus-daemon --system on every host
  bool avahi = true;  // an avahi-daemon on every host (needs dbus)
  bool ipv6 = true;   // IPv6 addresses, and avahi uses IPv6
  // More than 1: that many subnets (up to 16, at most one per host), the hosts shared out in
  // order, joined by a router host with dbus and avahi like the hosts.
  int subnets = 1;
  bool reflector = true;  // with several subnets: the router's avahi-daemon reflects mDNS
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
  // The index that names the router in start, run and the daemon operations.
  static constexpr int kRouter = 0;
  ~CTestHosts();
  CTestHosts(const CTestHosts&) = delete;
  CTestHosts& operator=(const CTestHosts&) = delete;

  int count() const { return static_cast<int>(_hosts.size()); }
  int subnets() const { return static_cast<int>(_bridgePids.size()); }
  // The process that holds the network namespace of a subnet's bridge, as this machine sees it;
  // throws std::out_of_range for another subnet.
  pid_t bridgePid(int subnet = 1) const;
  // Host `index` (1 to count()); throws std::out_of_range for another index.
  const CTestHost& host(int index) const;
  // The router; throws std::out_of_range when there is one subnet only.
  const CTestRouter& router() const;

  // Starts `argv` on a host (or on the router, kRouter); its output is captured. The process
  // ends at the latest with the hosts. The environment variable KAVRA_TEST_HOST holds the
  // host's index (0 on the router).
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

  pid_t initPidOf(int index) const;
  std::string nameOf(int index) const;
  void parse(const std::string& output);

  CTestHostsOptions _options;
  CTestProcessPtr _controller;
  std::vector<CTestHost> _hosts;
  std::vector<pid_t> _bridgePids;  // [S-1]: subnet S
  CTestRouter _router;
};

}  // namespace kavra::test

// Skips the current test, naming the reason, when test hosts cannot be built on this machine.
#define KAVRA_REQUIRE_TEST_HOSTS()                                                    \
  do {                                                                                \
    if (std::string reason = ::kavra::test::CTestHosts::unavailableReason();          \
        !reason.empty())                                                              \
      GTEST_SKIP() << "isolated test hosts unavailable: " << reason;                 \
  } while (false)
