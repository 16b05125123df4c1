// For benchmark programs that run on isolated test hosts: the start of their main().
#pragma once

#include <iostream>
#include <string>

#include "support/CTestAgent.h"
#include "support/CTestHosts.h"

namespace kavra::test {

// Runs the agent that the command line asks for, or checks that test hosts can be built here.
// Returns true with the exit status in `status` when the program is done (the agent's status,
// or 77 after saying why there are no hosts); false when the benchmark itself should run.
inline bool runAgentOrRequireHosts(int argc, char** argv, int& status) {
  if (CTestAgents::runIfAsked(argc, argv, status)) return true;
  if (std::string reason = CTestHosts::unavailableReason(); !reason.empty()) {
    std::cerr << "isolated test hosts unavailable: " << reason << "\n";
    status = 77;
    return true;
  }
  return false;
}

}  // namespace kavra::test
