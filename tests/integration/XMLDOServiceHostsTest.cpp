// XML query services between isolated test hosts: the example service answers queries on host
// 1 and advertises itself, with the default kind (DNS-SD through avahi-daemon) and with
// multicast; on host 2 a query client finds it through its own discovery
// (startListening, listen), connects to the listed address, authenticates and sends queries.
// Markup goes both ways unchanged, and the server's failures come back as its exceptions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Ostrix/CException.h"
#include "XMLDOService/Client/CXMLDOClient.h"
#include "support/CTestAgent.h"
#include "support/CTestHosts.h"

using namespace kavra;
using namespace kavra::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kQueryKind = "kavra.query.hosts";
constexpr const char* kAccessKey = "query key";
// An argument with attributes, children, an escaped character and text beside elements.
constexpr const char* kFragment =
    "<job id=\"7\" priority=\"high\"><frame n=\"1\">a &amp; b</frame>tail<frame n=\"2\"/></job>";

std::string exampleService() { return std::string(KAVRA_BINARY_DIR) + "/examples/ExampleService"; }

std::string describe(const ostrix::CException& exception) {
  char kind[16];
  std::snprintf(kind, sizeof kind, "0x%08X", exception.getKind());
  return std::string("type=") + std::to_string(exception.getType()) + " kind=" + kind + " " +
         exception.message();
}

std::string text(const ostrix::CStringRef& s) { return s ? s->getStringRef() : "(null)"; }

}  // namespace

// args: KIND ID KEY. Listens for kQueryKind over advertisement kind KIND until a server with
// service ID ID is listed (at most 30 s), then connects to its address with KEY and queries it:
//   "listed <display name> <address>", "connected", "echo <result>", "jobs <result>",
//   "failed nope <exception>"
// Any other failure prints "failed <step> <exception>" and ends with status 3.
KAVRA_TEST_AGENT(queryClient) {
  const auto kind = static_cast<IAdvertisement::AdvertisementKind>(std::stoi(args.at(0)));
  const std::string id = args.at(1);
  CXMLDOClient client(ostrix::CSTR(kQueryKind));
  client.setTimeouts(10, 10);
  std::string step = "listen";
  try {
    client.startListening(kind, IAdvertisement::kDefaultAdvertisementScope, 0.2, 30.0);
    CDOServerInfo found;
    std::string name;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         !found.uniqueID && std::chrono::steady_clock::now() < deadline;) {
      DOServerMap servers;
      client.listen(servers);
      for (const auto& [display, info] : servers) {
        if (text(info.uniqueID) == id) {
          found = info;
          name = display->getStringRef();
        }
      }
      if (!found.uniqueID) std::this_thread::sleep_for(100ms);
    }
    client.stopListening();
    if (!found.uniqueID) {
      agentSay("failed listen: not listed");
      return 3;
    }
    agentSay("listed " + name + " " + text(found.address->getString()));

    step = "connect";
    client.connect(found.address, ostrix::CSTR(args.at(2)));
    agentSay("connected");
    step = "echo";
    agentSay("echo " + text(client.doQuery("echo", ostrix::CSTR(kFragment))->result()));
    step = "jobs";
    agentSay("jobs " + text(client.doQuery(ostrix::CSTR("jobs"), nullptr)->result()));
  } catch (const ostrix::CException& exception) {
    agentSay("failed " + step + " " + describe(exception));
    return 3;
  }
  try {
    client.doQuery("nope", ostrix::CSTR("x"));
    agentSay("answered nope");
  } catch (const ostrix::CParamException& exception) {
    agentSay("failed nope " + describe(exception));
  } catch (const ostrix::CException& exception) {
    agentSay("failed nope as another class " + describe(exception));
  }
  return 0;
}

class XMLDOServiceHosts : public ::testing::TestWithParam<IAdvertisement::AdvertisementKind> {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(exampleService().c_str(), X_OK), 0) << exampleService() << " is not built";
    _keyFile = std::string(KAVRA_BINARY_DIR) + "/xmldoservice-hosts-key-" + std::to_string(getpid());
    std::ofstream(_keyFile) << kAccessKey << "\n";
  }
  void TearDown() override { std::remove(_keyFile.c_str()); }

  std::string _keyFile;
};

TEST_P(XMLDOServiceHosts, AClientFindsTheQueryServiceOnAnotherHostAndQueriesIt) {
  KAVRA_REQUIRE_TEST_HOSTS();
  const int kind = GetParam();
  CTestHosts hosts(2);
  const std::string id = "5E1F0A2B-0000-4000-8000-00000000AC0" + std::to_string(kind);

  auto service = hosts.start(1, {exampleService(), "--kind", kQueryKind, "--unique-id", id,
                                 "--advertise", std::to_string(kind), "--key-file", _keyFile,
                                 "--queries", "--job", "frame 1", "--job", "frame <2>"});
  ASSERT_TRUE(service->waitForLine("ready", 10s)) << service->report();
  const std::string address = service->valueOfLine("address ");
  const std::string port = address.substr(address.rfind(':') + 1);

  auto client = hosts.run(2, CTestHosts::agentCommand("queryClient", {std::to_string(kind), id,
                                                                      kAccessKey}),
                          60s);
  EXPECT_TRUE(client->succeeded()) << client->report();

  // Listed under its display name (scheme, kind, advertising host, port) with an address of
  // host 1 on the service's port.
  const std::string listed = client->valueOfLine("listed ");
  const std::string display =
      std::string("tcp://") + kQueryKind + "." + hosts.host(1).name + ":" + port;
  EXPECT_EQ(listed.substr(0, listed.find(' ')), display) << client->report();
  EXPECT_EQ(listed.rfind(" tcp://"), display.size()) << client->report();
  EXPECT_EQ(listed.substr(listed.rfind(':') + 1), port) << client->report();

  EXPECT_EQ(client->valueOfLine("echo "), kFragment) << client->report();
  EXPECT_EQ(client->valueOfLine("jobs "),
            "<jobs><job id=\"1\" state=\"queued\">frame 1</job>"
            "<job id=\"2\" state=\"queued\">frame &lt;2&gt;</job></jobs>")
      << client->report();
  EXPECT_EQ(client->valueOfLine("failed nope "),
            "type=1 kind=0x00000000 method nope not found in service " + std::string(kQueryKind) +
                " with id " + id)
      << client->report();

  service->kill(SIGTERM);
  ASSERT_TRUE(service->wait(10s)) << service->report();
  EXPECT_TRUE(service->succeeded()) << service->report();
}

INSTANTIATE_TEST_SUITE_P(Kinds, XMLDOServiceHosts,
                         ::testing::Values(IAdvertisement::kDefaultAdKind,
                                           IAdvertisement::kMulticastAdKind),
                         [](const auto& kind) {
                           return kind.param == IAdvertisement::kDefaultAdKind ? "DefaultKind"
                                                                               : "Multicast";
                         });
