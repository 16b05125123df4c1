// The example service under a service manager: with NOTIFY_SOCKET set (as systemd sets it for
// Type=notify) it says READY=1 once it is published and advertised and STOPPING=1 when SIGTERM
// stops it. The test plays the manager: it listens on the socket itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "support/CTestHosts.h"

using namespace kavra::test;
using namespace std::chrono_literals;

namespace {

// A datagram socket bound to a path, as systemd's notification socket is.
class CNotifySocket {
 public:
  CNotifySocket()
      : _path(std::string(KAVRA_BINARY_DIR) + "/notify-" + std::to_string(getpid())),
        _fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    unlink(_path.c_str());
    if (_path.size() >= sizeof address.sun_path) _path = "/tmp/kavra-notify-" + std::to_string(getpid());
    std::strncpy(address.sun_path, _path.c_str(), sizeof address.sun_path - 1);
    _bound = _fd >= 0 && bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~CNotifySocket() {
    if (_fd >= 0) close(_fd);
    unlink(_path.c_str());
  }
  bool bound() const { return _bound; }
  const std::string& path() const { return _path; }

  // The next message, or "" when none comes within `timeout`.
  std::string next(std::chrono::milliseconds timeout) const {
    pollfd ready{_fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buffer[4096];
    const ssize_t length = recv(_fd, buffer, sizeof buffer, 0);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : "";
  }

 private:
  std::string _path;
  int _fd;
  bool _bound = false;
};

TEST(ExampleService, TellsTheServiceManagerItIsReadyOnceAdvertisedAndWhenItStops) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(1);
  CNotifySocket manager;
  ASSERT_TRUE(manager.bound()) << manager.path() << ": " << std::strerror(errno);
  auto service = hosts.start(1, {"env", "NOTIFY_SOCKET=" + manager.path(),
                                 std::string(KAVRA_BINARY_DIR) + "/examples/ExampleService",
                                 "--advertise", "2"});
  const std::string ready = manager.next(10s);
  EXPECT_EQ(ready.rfind("READY=1\nSTATUS=serving tcp://198.18.0.1:", 0), 0u) << ready;
  // READY=1 follows the advertisement: the service wrote that line before it sent the message.
  EXPECT_TRUE(service->waitForLine("ready", 5s)) << service->report();
  EXPECT_NE(service->output().find("advertising kind 2 scope 3\n"), std::string::npos)
      << service->report();

  service->kill(SIGTERM);
  EXPECT_EQ(manager.next(10s), "STOPPING=1");  // the next message: nothing came between
  ASSERT_TRUE(service->wait(10s)) << service->report();
  EXPECT_TRUE(service->succeeded()) << service->report();
  EXPECT_NE(service->output().find("stopped\n"), std::string::npos) << service->report();
}

}  // namespace
