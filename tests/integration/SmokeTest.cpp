// Smoke tests of the isolated test hosts themselves.
#include <gtest/gtest.h>

#include "support/CTestAgent.h"
#include "support/CTestHosts.h"

using namespace kavra::test;
using namespace std::chrono_literals;

KAVRA_TEST_AGENT(echoHost) {
  agentSay("host " + std::to_string(agentHostIndex()));
  for (const auto& a : args) agentSay("arg " + a);
  if (!agentWaitFor("go", 10s)) return 3;
  agentSay("went");
  return 0;
}

TEST(TestHosts, RunsCommandsAndAgentsOnEachHost) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2);
  for (int k = 1; k <= 2; ++k) {
    auto p = hosts.run(k, {"hostname"});
    ASSERT_TRUE(p->succeeded()) << p->report();
    EXPECT_EQ(p->output(), hosts.host(k).name + "\n");
  }
  auto agent = hosts.startAgent(2, "echoHost", {"x y"});
  ASSERT_TRUE(agent->waitForLine("arg x y", 10s)) << agent->report();
  EXPECT_TRUE(agent->waitForLine("host 2", 1s)) << agent->report();
  agent->send("go\n");
  ASSERT_TRUE(agent->wait(10s));
  EXPECT_TRUE(agent->succeeded()) << agent->report();
  EXPECT_TRUE(agent->waitForLine("went", 1s));
}
