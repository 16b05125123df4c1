// For the agents of integration tests and benchmarks: the body of an agent that runs a service
// manager with one listener until the test ends its input.
#pragma once

#include <iostream>
#include <string>

#include "Advertising/IAdvertisement.h"
#include "ServiceManager/IServiceManager.h"
#include "support/CTestAgent.h"

namespace kavra::test {

// Says the events of a service manager as agent lines: "available ID URL STATUS",
// "changed ID STATUS", "unavailable ID".
class CPrintingServiceListener : public IServiceManager::Listener {
 public:
  bool serviceAvailable(const IAdvertisementRef& ad) override {
    agentSay("available " + ad->serviceID()->getStringRef() + " " +
             ad->serviceAddress()->getString()->getStringRef() + " " +
             std::to_string(ad->serviceStatus()));
    return false;
  }
  void serviceUnavailable(const IAdvertisementRef& ad) override {
    agentSay("unavailable " + ad->serviceID()->getStringRef());
  }
  void serviceChanged(const IAdvertisementRef& ad) override {
    agentSay("changed " + ad->serviceID()->getStringRef() + " " +
             std::to_string(ad->serviceStatus()));
  }
};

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
