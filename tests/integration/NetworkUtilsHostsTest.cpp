// Whether an address is this machine's, on a test host whose interface addresses change while
// one process keeps asking: an address added counts as local from the next question on, and
// one removed no longer does.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "KavraSupport/CNetworkUtils.h"
#include "support/CTestAgent.h"
#include "support/CTestHosts.h"

using namespace kavra::test;
using namespace std::chrono_literals;

namespace {

// For every input line "N ADDRESS", prints "N ADDRESS local" or "N ADDRESS not local".
KAVRA_TEST_AGENT(localAddress) {
  agentSay("ready");
  for (std::string line; std::getline(std::cin, line);) {
    const std::string address = line.substr(line.find(' ') + 1);
    agentSay(line + (kavra::CNetworkUtils::isLocalHost(address) ? " local" : " not local"));
  }
  return 0;
}

// Asks the agent about `address`; its answer ("local" or "not local"), empty when none came.
std::string ask(CTestProcess& agent, const std::string& address) {
  static int question = 0;
  const std::string line = std::to_string(++question) + " " + address;
  agent.send(line + "\n");
  // After "ready", every answer follows a newline: this one's start is unique. The answer
  // counts once its line is whole.
  if (!agent.waitForOutput("\n" + line + " ", 10s)) return "";
  std::string answer = agent.valueOfLine(line + " ");
  for (int wait = 0; answer.empty() && wait < 100; ++wait) {
    std::this_thread::sleep_for(10ms);
    answer = agent.valueOfLine(line + " ");
  }
  return answer;
}

}  // namespace

TEST(NetworkUtilsHosts, AnAddressAddedOrRemovedCountsFromTheNextQuestionOn) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(1, {.dbus = false});
  auto agent = hosts.startAgent(1, "localAddress");
  ASSERT_TRUE(agent->waitForLine("ready", 10s)) << agent->report();
  EXPECT_EQ(ask(*agent, hosts.host(1).ipv4), "local") << agent->report();

  struct Case {
    std::string address;
    std::vector<std::string> add;  // the words of `ip` that add it
  };
  for (const Case& c : {Case{"198.51.100.7", {"ip", "addr", "add", "198.51.100.7/32", "dev", "eth0"}},
                        Case{"2001:db8::7", {"ip", "addr", "add", "2001:db8::7/128", "dev", "eth0",
                                             "nodad"}}}) {
    // Asked first, so that the process holds the list from before the change.
    EXPECT_EQ(ask(*agent, c.address), "not local") << agent->report();
    auto added = hosts.run(1, c.add);
    ASSERT_TRUE(added->succeeded()) << added->report();
    EXPECT_EQ(ask(*agent, c.address), "local") << agent->report();
    auto removed = hosts.run(1, {"ip", "addr", "del", c.add[3], "dev", "eth0"});
    ASSERT_TRUE(removed->succeeded()) << removed->report();
    EXPECT_EQ(ask(*agent, c.address), "not local") << agent->report();
  }
  agent->closeInput();
  EXPECT_TRUE(agent->wait(10s)) << agent->report();
}
