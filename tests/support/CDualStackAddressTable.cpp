// The dual-stack address sequences and their run against a receiver.
#include "support/CDualStackAddressTable.h"

#include <netinet/in.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/CCountingDNSBackend.h"

namespace kavra::test {

using namespace std::chrono_literals;

namespace {

// Every address the receiver handed over for one service ID, in order, repeats left out.
class CAddressTrail : public IAdReceiver::Listener {
 public:
  explicit CAddressTrail(std::string serviceID) : _serviceID(std::move(serviceID)) {}

  // An update without the service changes nothing, so the last status and the trail stay as they
  // were. An address is compared with the last entry only: one that comes back after another is
  // added again, so fd00::7, fd00::8, fd00::7 gives three entries, while a repeat with a new
  // status gives none.
  void adUpdate(const AdvertisementMap& ads) override {
    std::lock_guard lock(_mutex);
    auto it = ads.find(ostrix::CSTR(_serviceID));
    if (it == ads.end()) return;
    const std::string address = it->second->serviceAddress()->getString()->getStringRef();
    _status = it->second->serviceStatus();
    if (_trail.empty() || _trail.back() != address) _trail.push_back(address);
    _changed.notify_all();
  }
  // Waits until the record has `status`; false after 5 s.
  bool waitForStatus(unsigned long status) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, 5s, [&] { return _status == status; });
  }
  // Returns a copy made under the lock, since updates may arrive on another thread while the test
  // compares.
  std::vector<std::string> trail() {
    std::lock_guard lock(_mutex);
    return _trail;
  }

 private:
  const std::string _serviceID;
  std::mutex _mutex;
  std::condition_variable _changed;
  // No status counted up from 0 gets here in a test, so waiting for status 0 cannot succeed before
  // a first record has arrived.
  unsigned long _status = ~0ul;
  std::vector<std::string> _trail;
};

// Status 0 belongs to the first record and each step raises it by one, which tells the records of
// successive steps apart. The ASSERT lines leave only this function, so the remaining cases of the
// table still run.
void runCase(const CDualStackAddressTable::Case& c,
             const std::function<IAdReceiverRef()>& makeReceiver, const std::string& name,
             const std::string& type, const std::string& serviceID,
             const std::function<std::string(unsigned long status)>& textFor) {
  CInstalled fake(c.interfaces);
  unsigned long status = 0;
  fake->network->addRemote(name, type, "", 7000, {textFor(status)});
  // Set before any resolver exists, these lapses are only stored. A resolver started later gets no
  // reply for them, so with {1, AF_INET} lapsed the receiver hears IPv6 alone at first.
  for (const auto& [index, family] : c.lapsedAtFirst)
    fake->network->setRemoteAddress(name, type, "", index, family, "");
  CAddressTrail trail(serviceID);  // outlives the receiver, which may report until it goes
  const IAdReceiverRef receiver = makeReceiver();
  receiver->addListener(trail, false);
  receiver->startReceiving();
  ASSERT_TRUE(trail.waitForStatus(status));
  std::vector<std::string> expected = {c.first};
  EXPECT_EQ(trail.trail(), expected);
  for (const CDualStackAddressTable::Step& step : c.steps) {
    SCOPED_TRACE(std::string(step.heard) + " heard on " + std::to_string(step.index) + "/" +
                 std::to_string(step.family));
    fake->network->setRemoteAddress(name, type, "", step.index, step.family, step.heard);
    // The network posts the address replies of a step to a resolver's loop ahead of these text
    // replies, so the new status does not overtake the address change.
    fake->network->setRemoteText(name, type, "", {textFor(++status)});
    ASSERT_TRUE(trail.waitForStatus(status));
    // Grows only when the step moves the record to another address. Because the whole trail is
    // compared, a brief switch to a wrong address fails the step even if the record has returned
    // by then.
    if (expected.back() != step.expected) expected.push_back(step.expected);
    EXPECT_EQ(trail.trail(), expected) << "every address the record had, in order";
  }
  receiver->stopReceiving(true);
  receiver->removeListener(trail);
}

}  // namespace

const std::vector<CDualStackAddressTable::Case>& CDualStackAddressTable::cases() {
  static const std::vector<CFakeDNSNetwork::Interface> oneLink = {{1, AF_INET, "10.0.1.7"},
                                                                  {1, AF_INET6, "fd00::7"}};
  static const std::vector<CFakeDNSNetwork::Interface> twoLinks = {{1, AF_INET, "10.0.1.7"},
                                                                   {1, AF_INET6, "fd00::7"},
                                                                   {2, AF_INET, "10.0.2.7"},
                                                                   {2, AF_INET6, "fd02::7"}};
  static const char* const v4 = "tcp://10.0.1.7:7000";
  // The address is spelled out as eight groups joined by dots, which leaves the colon to the port:
  // fd00::7 becomes fd00.0.0.0.0.0.0.7.
  static const char* const v6 = "tcp://fd00.0.0.0.0.0.0.7:7000";
  static const char* const v6b = "tcp://fd00.0.0.0.0.0.0.8:7000";
  static const char* const v6link2 = "tcp://fd02.0.0.0.0.0.0.7:7000";
  // An empty heard address is a lapse. On one link the record keeps its address through a lapse,
  // even with the other family still resolving. In the last case interface 1 has resolved by the
  // time fd02::7 lapses on interface 2, so the record moves to fd00::7 and the trail ends as
  // v6link2, v6.
  static const std::vector<Case> table = {
      {"IPv6 found first, IPv4 later", oneLink, {{1, AF_INET}}, v6,
       {{1, AF_INET, "10.0.1.7", v6}}},
      {"the IPv6 address in use changes", oneLink, {{1, AF_INET}}, v6,
       {{1, AF_INET, "10.0.1.7", v6}, {1, AF_INET6, "fd00::8", v6b}, {1, AF_INET6, "fd00::7", v6}}},
      {"IPv6 in use lapses and returns", oneLink, {{1, AF_INET}}, v6,
       {{1, AF_INET, "10.0.1.7", v6}, {1, AF_INET6, "", v6}, {1, AF_INET6, "fd00::7", v6}}},
      {"IPv4 in use lapses and returns", oneLink, {}, v4,
       {{1, AF_INET, "", v4}, {1, AF_INET, "10.0.1.7", v4}, {1, AF_INET6, "", v4}}},
      {"another interface resolves first", twoLinks, {{1, AF_INET}, {1, AF_INET6}, {2, AF_INET}},
       v6link2,
       {{1, AF_INET, "10.0.1.7", v6link2},
        {1, AF_INET6, "fd00::7", v6link2},
        {2, AF_INET, "10.0.2.7", v6link2},
        {2, AF_INET6, "", v6}}},
  };
  return table;
}

void CDualStackAddressTable::run(const std::function<IAdReceiverRef()>& makeReceiver,
                                 const std::string& name, const std::string& type,
                                 const std::string& serviceID,
                                 const std::function<std::string(unsigned long status)>& textFor) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    runCase(c, makeReceiver, name, type, serviceID, textFor);
  }
}

}  // namespace kavra::test
