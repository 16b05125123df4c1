// For the agents of integration tests and benchmarks: the body of an agent that runs a service
// manager with one listener until the test ends its input.
#pragma once

#include <iostream>
#include <string>

#include "ServiceManager/IServiceManager.h"
#include "support/CTestAgent.h"

namespace kavra::test {

// Registers `listener` (with `replay`, see IServiceManager::addListener), starts listening,
// says "listening", and runs until the agent's standard input ends; then stops and unregisters.
inline int listenUntilInputEnds(IServiceManager& manager, IServiceManager::Listener& listener,
                                bool replay = false) {
  manager.addListener(listener, replay);
  manager.startListening();
  agentSay("listening");
  for (std::string line; std::getline(std::cin, line);) {
  }
  manager.stopListening();
  manager.removeListener(listener);
  return 0;
}

}  // namespace kavra::test
