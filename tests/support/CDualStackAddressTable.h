// The sequences of what a dual-stack instance's resolvers hear (IPv6 first, the address in use
// changing, a family lapsing and returning, another interface first), run against any receiver
// of DNS-SD resolutions on the in-process network (support/CFakeDNSNetwork.h): after each step,
// every address the record has had must be the expected ones, in order.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Advertising/IAdReceiver.h"
#include "support/CFakeDNSNetwork.h"

namespace kavra::test {

class CDualStackAddressTable {
 public:
  // One change of what resolvers hear of the instance on one find (interface, family): an
  // address, or "" for a lapse; then the address the record must have.
  struct Step {
    int index;
    int family;
    const char* heard;
    const char* expected;
  };
  struct Case {
    const char* what;
    std::vector<CFakeDNSNetwork::Interface> interfaces;
    std::vector<std::pair<int, int>> lapsedAtFirst;  // finds that do not resolve at first
    const char* first;                               // the address of the first record
    std::vector<Step> steps;
  };
  // The instance is published on port 7000.
  static const std::vector<Case>& cases();

  // For every case, on a network of its interfaces: publishes instance `name` of `type` with
  // the text `textFor(status)`, starts a receiver made by `makeReceiver`, then takes each step,
  // followed by a new status so that the step's bursts are known to be handled once it is in.
  // The record of `serviceID` must keep the case's addresses (gtest failures otherwise).
  static void run(const std::function<IAdReceiverRef()>& makeReceiver, const std::string& name,
                  const std::string& type, const std::string& serviceID,
                  const std::function<std::string(unsigned long status)>& textFor);
};

}  // namespace kavra::test
