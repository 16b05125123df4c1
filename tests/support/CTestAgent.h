// Agents: functions of the integration test binary that tests run as separate processes on
// isolated test hosts. `kavra_integration_tests --kavra-agent=NAME args...` runs the agent NAME
// instead of the tests; CTestHosts::startAgent starts one on a host.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kavra::test {

// An agent's body: its arguments (after the agent option), and its exit status as result.
using AgentFunction = int (*)(const std::vector<std::string>& args);

class CTestAgents {
 public:
  static constexpr const char* kOption = "--kavra-agent=";

  // Registers an agent under a name (KAVRA_TEST_AGENT does this at static initialisation).
  // Returns true; a name that is already taken aborts the program with a message.
  static bool add(const char* name, AgentFunction function);

  // When argv[1] is "--kavra-agent=NAME", runs that agent with the remaining arguments, puts
  // its exit status into `status` and returns true. An unknown name gives status 64, an
  // exception that escapes the agent status 70 (both with a message on stderr). Otherwise
  // returns false and leaves `status` alone.
  static bool runIfAsked(int argc, char** argv, int& status);
};

// Inside an agent: writes one line to standard output at once (the test waits for such lines
// with CTestProcess::waitForLine). Any thread: lines of several threads never mix.
void agentSay(const std::string& line);
// Inside an agent: reads standard input until a line equal to `line` arrives; false when the
// input ends or `timeout` passes first.
bool agentWaitFor(const std::string& line, std::chrono::milliseconds timeout);
// Inside an agent: the index of the test host it runs on (0 when not on a test host).
int agentHostIndex();

}  // namespace kavra::test

// Defines an agent: KAVRA_TEST_AGENT(receiver) { ...; return 0; } — `args` holds its arguments.
#define KAVRA_TEST_AGENT(NAME)                                                            \
  static int kavraTestAgent_##NAME(const std::vector<std::string>& args);                \
  [[maybe_unused]] static const bool kavraTestAgentRegistered_##NAME =                    \
      ::kavra::test::CTestAgents::add(#NAME, &kavraTestAgent_##NAME);                     \
  static int kavraTestAgent_##NAME([[maybe_unused]] const std::vector<std::string>& args)
