// Remote services between isolated test hosts: the example service publishes over TCP on host 1
// and advertises over multicast; on host 2 a service manager sees it and its status changes,
// and clients connect by its advertised URL and by the IPv6 forms of its address, authenticate,
// capture, and read what it is doing. A service under a local name is reachable on its own host
// only. A client whose host vanishes is dropped within the keepalive time, and a client sends
// nothing to a local name that user nobody took first.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DOService/Client/CDOGenericClient.h"
#include "DOService/Server/CDOServer.h"
#include "Ostrix/CException.h"
#include "Platform/CRunLoop.h"
#include "ServiceManager/IServiceManager.h"
#include "support/CAnyUserCopy.h"
#include "support/CTestAgent.h"
#include "support/CaptureChecks.h"
#include "support/CTestHosts.h"
#include "support/ServiceManagerAgent.h"

using namespace kavra;
using namespace kavra::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kServiceKind = "kavra.example.hosts";
constexpr const char* kAccessKey = "open sesame";

std::string exampleService() { return std::string(KAVRA_BINARY_DIR) + "/examples/ExampleService"; }
std::string exampleClient() { return std::string(KAVRA_BINARY_DIR) + "/examples/ExampleClient"; }

// An IPv6 address written with '.' for ':', so that it can stand as the host of a URL.
std::string dotted(std::string address) {
  std::replace(address.begin(), address.end(), ':', '.');
  return address;
}

std::string describe(const ostrix::CException& exception) {
  char kind[16];
  std::snprintf(kind, sizeof kind, "0x%08X", exception.getKind());
  return std::string("kind=") + kind + " type=" + std::to_string(exception.getType()) + " " +
         exception.message();
}

}  // namespace

// args: [advertisement kind] (multicast when absent). A service manager for kServiceKind of
// that kind (scope 3, a pass every 0.2 s) that prints its events; "listening" once started.
// Ends when its standard input ends.
KAVRA_TEST_AGENT(serviceWatcher) {
  const auto kind = args.empty() ? IAdvertisement::kMulticastAdKind
                                 : static_cast<IAdvertisement::AdvertisementKind>(std::stoi(args[0]));
  IServiceManagerRef manager = IServiceManager::New(
      kind, IAdvertisement::kDefaultAdvertisementScope, ostrix::CSTR(kServiceKind), 0.2, 30.0);
  test::CPrintingServiceListener listener;
  return listenUntilInputEnds(*manager, listener);
}

// args: URL KEY STEP... (KEY "-": none). Runs the steps in order, printing one line each:
//   connect     connect and authenticate            "connected"
//   name        "name <name>"                        uniqueid  "uniqueid <id>"
//   activity    "activity <display message>"         status    "status <bits>"
//   capture     capture until uncapture              "captured"
//   uncapture   "uncaptured"                         captured  "captured? yes|no"
//   probe       IDOClient::serviceCaptured(URL)      "probe captured yes|no"
//   wait        reads standard input up to a line "go"   "going"
// A failing step prints "failed <step> kind=0x... type=N <message>" and ends with status 3.
KAVRA_TEST_AGENT(serviceClient) {
  const CURLRef url = CURL::New(args.at(0).c_str());
  const ostrix::CStringRef key = args.at(1) == "-" ? nullptr : ostrix::CSTR(args.at(1));
  CDOGenericClientRef client = CDOGenericClient::New(ostrix::CSTR(kServiceKind));
  client->setTimeouts(10, 10);
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& step = args[i];
    try {
      if (step == "connect") {
        client->connect(url, key);
        agentSay("connected");
      } else if (step == "name") {
        agentSay("name " + client->name()->getStringRef());
      } else if (step == "uniqueid") {
        agentSay("uniqueid " + client->uniqueID()->getStringRef());
      } else if (step == "activity") {
        ostrix::CStringRef message = client->currentActivity()->displayMessage();
        agentSay("activity " + (message ? message->getStringRef() : std::string("(none)")));
      } else if (step == "status") {
        agentSay("status " + std::to_string(client->status()));
      } else if (step == "capture") {
        client->capture(0, nullptr);
        agentSay("captured");
      } else if (step == "uncapture") {
        client->uncapture();
        agentSay("uncaptured");
      } else if (step == "captured") {
        agentSay(std::string("captured? ") + (client->captured() ? "yes" : "no"));
      } else if (step == "probe") {
        agentSay(std::string("probe captured ") + (IDOClient::serviceCaptured(url) ? "yes" : "no"));
      } else if (step == "wait") {
        if (!agentWaitFor("go", 60s)) return 4;
        agentSay("going");
      } else {
        agentSay("unknown step " + step);
        return 2;
      }
    } catch (const ostrix::CException& exception) {
      agentSay("failed " + step + " " + describe(exception));
      return 3;
    }
  }
  return 0;
}

// A service server on a TCP port the system chooses: says "port N", then "clients N" whenever
// the number of its open client connections changes, until its standard input ends.
KAVRA_TEST_AGENT(countingServer) {
  CRunLoopRef loop = CRunLoop::current();
  CDOServer server(nullptr, ostrix::CSTR("counting"), ostrix::CSTR(kServiceKind),
                   ostrix::CSTR("counts its clients"), nullptr, nullptr);
  server.setBusy(false);
  agentSay("port " + std::to_string(server.publish(0, false)));
  std::size_t last = 0;
  CRunLoopTimerRef poll = loop->addTimer(
      20ms,
      [&] {
        const std::size_t now = server.clientConnectionCount();
        if (now != last) agentSay("clients " + std::to_string(last = now));
      },
      20ms);
  std::thread input([loop] {
    agentWaitFor("end", 120s);
    loop->stop();
  });
  loop->run();
  input.join();
  poll->invalidate();
  return 0;
}

// A process that takes the local name args[0] before its service does: says "listening", takes
// one client, and says "received N" with the bytes that client sent before it went (or "nobody
// came" after 20 s).
KAVRA_TEST_AGENT(localImpostor) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = std::string(1, '\0') + "kavra.do/" + args.at(0);
  path.copy(address.sun_path, path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address),
             socklen_t(offsetof(sockaddr_un, sun_path) + path.size())) != 0 ||
      ::listen(fd, 4) != 0)
    return 2;
  agentSay("listening");
  pollfd listening{fd, POLLIN, 0};
  if (::poll(&listening, 1, 20000) <= 0) {
    agentSay("nobody came");
    return 0;
  }
  const int peer = ::accept(fd, nullptr, nullptr);
  long long received = 0;
  char buffer[256];
  for (pollfd in{peer, POLLIN, 0}; ::poll(&in, 1, 10000) > 0;) {
    const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received += n;
  }
  agentSay("received " + std::to_string(received));
  return 0;
}

class DOServiceHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(exampleService().c_str(), X_OK), 0) << exampleService() << " is not built";
    _keyFile = std::string(KAVRA_BINARY_DIR) + "/doservice-hosts-key-" + std::to_string(getpid());
    std::ofstream(_keyFile) << kAccessKey << "\n";
  }
  void TearDown() override { std::remove(_keyFile.c_str()); }

  std::string _keyFile;
};

TEST_F(DOServiceHosts, AServiceOnOneHostIsFoundAndUsedFromAnother) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2, {.avahi = false});
  const std::string id = "5E1F0A2B-0000-4000-8000-00000000AB01";

  auto watcher = hosts.startAgent(2, "serviceWatcher");
  ASSERT_TRUE(watcher->waitForLine("listening", 10s)) << watcher->report();
  auto service = hosts.start(1, {exampleService(), "--kind", kServiceKind, "--unique-id", id,
                                 "--advertise", "2", "--scope", "3", "--key-file", _keyFile,
                                 "--activity", "Rendering frame 7"});
  ASSERT_TRUE(service->waitForLine("ready", 10s)) << service->report();
  const std::string address = service->valueOfLine("address ");
  const std::string port = address.substr(address.rfind(':') + 1);
  EXPECT_EQ(address, "tcp://" + hosts.host(1).ipv4 + ":" + port);

  // Advertised with its address and its status: protected, key configured, reachable.
  const unsigned long open = IDOService::kStatusProtected | IDOService::kStatusKeyConfigured;
  const std::string available = "available " + id + " " + address + " " + std::to_string(open);
  ASSERT_TRUE(watcher->waitForLine(available, 20s)) << watcher->report();

  // By the advertised URL over IPv4, and by both IPv6 addresses of host 1 written with dots.
  const std::string urls[] = {
      address,
      "tcp://" + dotted(hosts.host(1).ipv6) + ":" + port,
      "tcp://" + dotted(hosts.host(1).linkLocal) + ":" + port,
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    auto client = hosts.run(2, {CTestHosts::selfPath(), "--kavra-agent=serviceClient", url,
                                kAccessKey, "connect", "uniqueid", "name", "activity", "status"},
                            30s);
    EXPECT_TRUE(client->succeeded()) << client->report();
    EXPECT_EQ(client->valueOfLine("uniqueid "), id) << client->report();
    EXPECT_EQ(client->valueOfLine("name "), "Example Service");
    EXPECT_EQ(client->valueOfLine("activity "), "Rendering frame 7");
    EXPECT_EQ(client->valueOfLine("status "), std::to_string(open));
  }

  // One client captures; a second one sees the capture and cannot get in with the access key.
  auto owner = hosts.startAgent(2, "serviceClient",
                                {address, kAccessKey, "connect", "capture", "captured", "wait",
                                 "uncapture", "captured"});
  ASSERT_TRUE(owner->waitForLine("captured? yes", 20s)) << owner->report();
  ASSERT_TRUE(service->waitForLine("captured", 10s)) << service->report();
  auto prober = hosts.run(2, {CTestHosts::selfPath(), "--kavra-agent=serviceClient", address, "-",
                              "probe"},
                          30s);
  EXPECT_EQ(prober->valueOfLine("probe captured "), "yes") << prober->report();
  auto refused = hosts.run(2, {CTestHosts::selfPath(), "--kavra-agent=serviceClient", address,
                               kAccessKey, "connect"},
                           30s);
  EXPECT_EQ(refused->valueOfLine("failed connect "),
            "kind=0xFE011600 type=0 capture key mismatch")
      << refused->report();

  // The capture reaches the service manager as one change, and so does its end.
  expectCaptureAndReleaseAsOneChangeEach(*owner, *watcher, id, open);
  EXPECT_TRUE(owner->wait(10s));
  EXPECT_TRUE(owner->succeeded()) << owner->report();

  // The example client, as a user would run it.
  auto example = hosts.run(2, {exampleClient(), address, "--key-file", _keyFile}, 30s);
  EXPECT_TRUE(example->succeeded()) << example->report();
  EXPECT_EQ(example->valueOfLine("status "), std::to_string(open)) << example->report();
  EXPECT_EQ(example->valueOfLine("name "), "Example Service");
  EXPECT_EQ(example->valueOfLine("activity ").rfind("Rendering frame 7 ", 0), 0u)
      << example->report();

  // Stopped by a signal, the service withdraws: it goes away on host 2 and its port closes.
  service->kill(SIGTERM);
  ASSERT_TRUE(service->wait(10s)) << service->report();
  EXPECT_TRUE(service->succeeded()) << service->report();
  EXPECT_NE(service->output().find("stopped\n"), std::string::npos) << service->report();
  EXPECT_TRUE(watcher->waitForLine("unavailable " + id, 20s)) << watcher->report();
  auto late = hosts.run(2, {CTestHosts::selfPath(), "--kavra-agent=serviceClient", address,
                            kAccessKey, "connect"},
                        30s);
  EXPECT_EQ(late->valueOfLine("failed connect ").rfind("kind=0x00000000 type=9 ", 0), 0u)
      << late->report();
  watcher->closeInput();
  EXPECT_TRUE(watcher->wait(10s));
}

TEST_F(DOServiceHosts, AServiceUnderALocalNameIsReachableOnItsOwnHostOnly) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2, {.dbus = false, .avahi = false});
  const std::string id = "5E1F0A2B-0000-4000-8000-00000000AB02";
  auto service = hosts.start(1, {exampleService(), "--name", "kavra-local-service",
                                 "--unique-id", id, "--local-name", "--advertise", "none"});
  ASSERT_TRUE(service->waitForLine("ready", 10s)) << service->report();
  EXPECT_EQ(service->valueOfLine("address "), "mach://kavra-local-service");

  auto here = hosts.run(1, {CTestHosts::selfPath(), "--kavra-agent=serviceClient",
                            "mach://kavra-local-service", "-", "connect", "uniqueid"},
                        30s);
  EXPECT_TRUE(here->succeeded()) << here->report();
  EXPECT_EQ(here->valueOfLine("uniqueid "), id) << here->report();

  auto elsewhere = hosts.run(2, {CTestHosts::selfPath(), "--kavra-agent=serviceClient",
                                 "mach://kavra-local-service", "-", "connect"},
                             30s);
  EXPECT_EQ(elsewhere->valueOfLine("failed connect "), "kind=0xFE010300 type=0 nil sendPort")
      << elsewhere->report();

  service->kill(SIGTERM);
  ASSERT_TRUE(service->wait(10s)) << service->report();
  EXPECT_TRUE(service->succeeded()) << service->report();
}

TEST_F(DOServiceHosts, AClientWhoseHostVanishedIsDroppedWithinTheKeepaliveTime) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2, {.dbus = false, .avahi = false});
  const std::string config =
      std::string(KAVRA_BINARY_DIR) + "/doservice-hosts-keepalive-" + std::to_string(getpid());
  std::ofstream(config) << "server-keepalive-seconds = 10\n";
  std::vector<std::string> argv = CTestHosts::agentCommand("countingServer", {});
  argv.insert(argv.begin(), {"env", "KAVRA_CONFIG=" + config});
  auto server = hosts.start(1, argv);
  ASSERT_TRUE(server->waitForOutput("port ", 10s)) << server->report();
  ASSERT_TRUE(server->waitForOutput("\n", 10s)) << server->report();
  const std::string url = "tcp://" + hosts.host(1).ipv4 + ":" + server->valueOfLine("port ");

  // The client connects and then sits idle: nothing is sent either way.
  auto client = hosts.startAgent(2, "serviceClient", {url, "-", "connect", "wait"});
  ASSERT_TRUE(client->waitForLine("connected", 10s)) << client->report();
  ASSERT_TRUE(server->waitForLine("clients 1", 10s)) << server->report();

  // Its host drops off the network: no FIN, no reset ever reaches the server.
  auto down = hosts.run(2, {"ip", "link", "set", "eth0", "down"}, 5s);
  ASSERT_TRUE(down->succeeded()) << down->report();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(server->waitForLine("clients 0", 25s)) << server->report();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 15s);
  std::cout << "dropped after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  server->closeInput();
  EXPECT_TRUE(server->wait(10s)) << server->report();
  std::remove(config.c_str());
}

TEST_F(DOServiceHosts, AClientSendsNothingToALocalNameThatAnotherUserTookFirst) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(1, {.dbus = false, .avahi = false});
  const CAnyUserCopy copy;
  auto impostor = hosts.start(1, copy.agentAsNobody("localImpostor", {"kavra-taken-name"}));
  ASSERT_TRUE(impostor->waitForLine("listening", 10s)) << impostor->report();

  auto client = hosts.run(
      1, CTestHosts::agentCommand("serviceClient", {"mach://kavra-taken-name", kAccessKey, "connect"}),
      30s);
  EXPECT_EQ(client->valueOfLine("failed connect ").rfind("kind=0xFE011700 type=0 ", 0), 0u)
      << client->report();
  EXPECT_NE(client->valueOfLine("failed connect ").find("held by user 65534"), std::string::npos)
      << client->report();
  // The key never left the client: the impostor saw the connect and then the end, no byte.
  EXPECT_TRUE(impostor->waitForLine("received 0", 10s)) << impostor->report();
  EXPECT_TRUE(impostor->wait(10s)) << impostor->report();
}
