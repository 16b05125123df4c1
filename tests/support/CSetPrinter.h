// For the agents of integration tests and benchmarks: a receiver listener that prints the set
// of service IDs whenever it changes, and the test's wait for a given set.
#pragma once

#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "Advertising/IAdReceiver.h"
#include "support/CTestAgent.h"
#include "support/CTestProcess.h"

namespace kavra::test {

// Prints "set ID,ID,..." (service-ID order; "set " for the empty set) whenever the set of IDs
// differs from the one printed last. Any thread.
class CSetPrintingListener : public IAdReceiver::Listener {
 public:
  void adUpdate(const AdvertisementMap& advertisements) override {
    std::string line = "set ";
    for (const auto& [id, ad] : advertisements) line += id->getStringRef() + ",";
    if (line.back() == ',') line.pop_back();
    std::lock_guard guard(_mutex);
    if (line == _last) return;
    _last = line;
    agentSay(line);
  }

 private:
  std::mutex _mutex;
  std::string _last;
};

// The body of a receiver agent: prints the receiver's sets, says "receiving" once started, and
// runs until the agent's standard input ends; then stops the receiver.
inline int printSetsUntilInputEnds(IAdReceiver& receiver) {
  CSetPrintingListener listener;
  receiver.addListener(listener, false);
  receiver.startReceiving();
  agentSay("receiving");
  for (std::string line; std::getline(std::cin, line);) {
  }
  receiver.stopReceiving(true);
  receiver.removeListener(listener);
  return 0;
}

// Waits until the latest "set ..." line of `agent` is `expected` ("A,B", or "" for the empty
// set), at most `timeout`; false as soon as the agent has ended.
inline bool waitForSet(CTestProcess& agent, const std::string& expected,
                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string output = agent.output();
    const std::size_t at = output.rfind("set ");
    if (at != std::string::npos) {
      const std::size_t end = output.find('\n', at);
      if (end != std::string::npos && output.substr(at + 4, end - at - 4) == expected) return true;
    }
    if (std::chrono::steady_clock::now() > deadline || !agent.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kavra::test
