// The `kavra` command as a user runs it, on isolated test hosts: browse (table, JSON, --watch)
// over each transport, status of a live service, advertise seen from another host, queries.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/CTestHosts.h"

using namespace kavra::test;
using namespace std::chrono_literals;

namespace {

std::string kavraCommand() { return std::string(KAVRA_BINARY_DIR) + "/tools/kavra/kavra"; }
std::string exampleService() { return std::string(KAVRA_BINARY_DIR) + "/examples/ExampleService"; }
std::string exampleClient() { return std::string(KAVRA_BINARY_DIR) + "/examples/ExampleClient"; }

// The output lines in which `word` is the second field (after the time stamp).
std::vector<std::string> eventLines(const CTestProcess& process) {
  std::vector<std::string> events;
  std::istringstream lines(process.output());
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string stamp, event;
    fields >> stamp >> event;
    if (!event.empty()) events.push_back(event);
  }
  return events;
}

struct TransportCase {
  const char* transport;
  const char* advertiseKind;  // ExampleService --advertise
  int browserHost;            // local notifications stay on the advertiser's machine
};

class KavraBrowse : public ::testing::TestWithParam<TransportCase> {};

// A service on host 1; `kavra browse` lists it as a table and as JSON, with its address.
TEST_P(KavraBrowse, ListsAnAdvertisedServiceAsTableAndJSON) {
  KAVRA_REQUIRE_TEST_HOSTS();
  const TransportCase& transport = GetParam();
  CTestHosts hosts(2);
  auto service = hosts.start(1, {exampleService(), "--name", "render-one", "--kind", "kavra.cli.test",
                                 "--advertise", transport.advertiseKind});
  ASSERT_TRUE(service->waitForLine("ready", 10s)) << service->report();
  const std::string address = service->valueOfLine("address ");
  ASSERT_FALSE(address.empty()) << service->report();
  // A DNS-SD receiver takes the first usable address that the instance resolves to, and a record
  // of version 2.1 may use IPv6: either of host 1's addresses with the service's port is right.
  const std::string port = address.substr(address.rfind(':'));
  const std::string ipv6Address = "tcp://" + dottedIPv6(hosts.host(1).ipv6) + port;
  const auto isHostOneAddress = [&](const std::string& text) {
    return text == address || (transport.transport == std::string("dns-sd") && text == ipv6Address);
  };

  const std::vector<std::string> browse{kavraCommand(), "browse", "--transport", transport.transport,
                                        "--kind", "kavra.cli.", "--timeout", "5"};
  std::vector<std::string> json = browse;
  json.push_back("--json");
  auto table = hosts.start(transport.browserHost, browse);
  auto listed = hosts.start(transport.browserHost, json);
  ASSERT_TRUE(table->wait(15s)) << table->report();
  ASSERT_TRUE(listed->wait(15s)) << listed->report();
  ASSERT_TRUE(table->succeeded()) << table->report();
  ASSERT_TRUE(listed->succeeded()) << listed->report();

  std::istringstream lines(table->output());
  std::string header, row, more;
  std::getline(lines, header);
  std::getline(lines, row);
  EXPECT_EQ(header.rfind("NAME", 0), 0u) << table->report();
  EXPECT_EQ(row.rfind("render-one ", 0), 0u) << table->report();
  EXPECT_NE(row.find(" kavra.cli.test "), std::string::npos) << table->report();
  std::istringstream columns(row);
  std::vector<std::string> cells{std::istream_iterator<std::string>(columns), {}};
  EXPECT_TRUE(std::any_of(cells.begin(), cells.end(), isHostOneAddress)) << table->report();
  EXPECT_FALSE(std::getline(lines, more)) << table->report();

  const auto records = nlohmann::json::parse(listed->output());
  ASSERT_EQ(records.size(), 1u) << listed->report();
  EXPECT_EQ(records[0]["name"], "render-one");
  EXPECT_EQ(records[0]["kind"], "kavra.cli.test");
  EXPECT_TRUE(isHostOneAddress(records[0]["address"].get<std::string>())) << listed->report();
  EXPECT_EQ(records[0]["captured"], false);
  EXPECT_EQ(records[0]["id"], service->valueOfLine("unique-id "));
}

INSTANTIATE_TEST_SUITE_P(Transports, KavraBrowse,
                         ::testing::Values(TransportCase{"dns-sd", "3", 2},
                                           TransportCase{"multicast", "2", 2},
                                           TransportCase{"local", "1", 1}),
                         [](const auto& test) {
                           std::string name = test.param.transport;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// --watch on host 2 prints the service of host 1 as available, as changed once a client of
// host 3 has captured it, and as unavailable once it has ended on SIGTERM, in that order;
// `kavra status` reads the live service in between.
TEST(KavraCommand, WatchShowsAvailableChangedUnavailableAndStatusReadsTheService) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(3);
  auto watch = hosts.start(2, {kavraCommand(), "browse", "--watch", "--transport", "multicast",
                               "--kind", "kavra.cli.watch"});
  auto service = hosts.start(1, {exampleService(), "--name", "watched", "--kind", "kavra.cli.watch",
                                 "--advertise", "2", "--activity", "Rendering frames"});
  ASSERT_TRUE(service->waitForLine("ready", 10s)) << service->report();
  const std::string address = service->valueOfLine("address ");
  ASSERT_TRUE(watch->waitForOutput(" available watched (kavra.cli.watch) at " + address, 15s))
      << watch->report();

  auto status = hosts.run(3, {kavraCommand(), "status", address}, 15s);
  ASSERT_TRUE(status->succeeded()) << status->report();
  EXPECT_EQ(status->valueOfLine("name:        "), "watched") << status->report();
  EXPECT_EQ(status->valueOfLine("kind:        "), "kavra.cli.watch") << status->report();
  EXPECT_EQ(status->valueOfLine("captured:    "), "no") << status->report();
  EXPECT_EQ(status->valueOfLine("activity:    ").rfind("Rendering frames ", 0), 0u)
      << status->report();
  EXPECT_EQ(status->valueOfLine("id:          "), service->valueOfLine("unique-id "));

  auto capture = hosts.run(3, {exampleClient(), address, "--capture", "60"}, 15s);
  ASSERT_TRUE(capture->succeeded()) << capture->report();
  ASSERT_TRUE(watch->waitForOutput("; status 'none' -> 'captured'", 15s)) << watch->report();

  service->kill(SIGTERM);
  ASSERT_TRUE(service->wait(10s)) << service->report();
  ASSERT_TRUE(watch->waitForOutput(" unavailable watched ", 40s)) << watch->report();
  watch->kill(SIGTERM);
  ASSERT_TRUE(watch->wait(10s)) << watch->report();
  EXPECT_TRUE(watch->succeeded()) << watch->report();
  EXPECT_EQ(eventLines(*watch), (std::vector<std::string>{"available", "changed", "unavailable"}))
      << watch->report();
}

// `kavra advertise` on host 1 is seen by `kavra browse --watch --json` on host 2 and is gone
// there after SIGINT.
TEST(KavraCommand, AdvertiseIsSeenOnAnotherHostAndWithdrawnOnSIGINT) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2);
  auto watch = hosts.start(2, {kavraCommand(), "browse", "--watch", "--json", "--transport",
                               "multicast", "--kind", "kavra.cli.ad"});
  auto advertise = hosts.start(1, {kavraCommand(), "advertise", "--transport", "multicast", "--kind",
                                   "kavra.cli.ad", "--name", "by hand", "--address",
                                   "tcp://198.18.0.1:7000", "--data", "queue=short"});
  ASSERT_TRUE(watch->waitForOutput("\"event\":\"available\"", 15s)) << watch->report();
  advertise->kill(SIGINT);
  ASSERT_TRUE(advertise->wait(10s)) << advertise->report();
  EXPECT_TRUE(advertise->succeeded()) << advertise->report();
  ASSERT_TRUE(watch->waitForOutput("\"event\":\"unavailable\"", 40s)) << watch->report();

  std::istringstream lines(watch->output());
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  const auto available = nlohmann::json::parse(first);
  const auto unavailable = nlohmann::json::parse(second);
  EXPECT_EQ(available["event"], "available");
  EXPECT_EQ(available["service"]["name"], "by hand");
  EXPECT_EQ(available["service"]["data"], "queue=short");
  EXPECT_EQ(available["service"]["address"], "tcp://198.18.0.1:7000");
  EXPECT_EQ(unavailable["event"], "unavailable");
  EXPECT_EQ(unavailable["service"]["id"], available["service"]["id"]);
}

// `kavra query` against a query service that wants a key: the result with the key from a file
// or from the environment; a wrong key and an unknown method fail with one line each.
TEST(KavraCommand, QueryPrintsTheResultAndReportsTheServersFailures) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2);
  const std::string keyFile = std::string(KAVRA_BINARY_DIR) + "/kavra-query-key-" + std::to_string(getpid());
  {
    std::ofstream key(keyFile);
    key << "farm key\n";
  }
  auto service = hosts.start(1, {exampleService(), "--advertise", "2", "--queries", "--key-file",
                                 keyFile, "--job", "frame 1"});
  ASSERT_TRUE(service->waitForLine("ready", 10s)) << service->report();
  const std::string address = service->valueOfLine("address ");

  auto jobs = hosts.run(2, {kavraCommand(), "query", address, "jobs", "--key-file", keyFile}, 15s);
  EXPECT_TRUE(jobs->succeeded()) << jobs->report();
  EXPECT_NE(jobs->output().find(">frame 1</job>"), std::string::npos) << jobs->report();
  auto echo = hosts.run(2, {"env", "KAVRA_ACCESS_KEY=farm key", kavraCommand(), "query", address,
                            "echo", "<a b=\"1\">x</a>", "--json"}, 15s);
  EXPECT_TRUE(echo->succeeded()) << echo->report();
  EXPECT_EQ(echo->output(), "{\"method\":\"echo\",\"result\":\"<a b=\\\"1\\\">x</a>\"}\n")
      << echo->report();

  for (const std::vector<std::string>& failing :
       {std::vector<std::string>{"env", "KAVRA_ACCESS_KEY=wrong", kavraCommand(), "query", address, "jobs"},
        std::vector<std::string>{kavraCommand(), "query", address, "nope", "--key-file", keyFile}}) {
    auto failed = hosts.run(2, failing, 15s);
    EXPECT_EQ(failed->exitStatus(), 1) << failed->report();
    EXPECT_EQ(failed->output(), "") << failed->report();
    const std::string errors = failed->errors();
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << failed->report();
    EXPECT_EQ(errors.rfind("kavra: ", 0), 0u) << failed->report();
  }
  std::remove(keyFile.c_str());
}

}  // namespace
