// The multicast transport on isolated test hosts: records advertised on one host reach a
// receiver on another, removals travel, records of a vanished advertiser age out, a starting
// receiver hears an advertiser of its own host at once through the force notification, and
// discovery goes on by polling without a bus.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Advertising/CAdvertisement.h"
#include "Advertising/IAdReceiver.h"
#include "Advertising/IAdvertiser.h"
#include "Advertising/Multicast/CMAdReceiver.h"
#include "Advertising/Multicast/CMAdvertiser.h"
#include "Advertising/Multicast/CMulticastStrings.h"
#include "KavraSupport/CDistributedNotificationCenter.h"
#include "Ostrix/CMulticastSendSocket.h"
#include "support/CSetPrinter.h"
#include "support/CTestAgent.h"
#include "support/CTestHosts.h"

using namespace kavra;
using namespace kavra::test;
using namespace std::chrono_literals;

namespace {

constexpr unsigned int kGroup = 0xE22D2D2D;  // 226.45.45.45
constexpr unsigned short kPort = 1334;

IAdvertisementRef record(const std::string& id, const std::string& host) {
  return IAdvertisement::New(ostrix::CSTR(id), ostrix::CSTR("svc-" + id), ostrix::CSTR("render"),
                             ostrix::CSTR("a test service"), nullptr, nullptr, 0,
                             CURL::New(("tcp://" + host + ":7000").c_str()), false, -1);
}



}  // namespace

// args: interval address ID... Advertises one record per ID over multicast (scope 3), with the
// service address tcp://ADDRESS:7000; prints "advertising". Then reads commands from standard
// input: "remove ID" (prints "removed ID"), "quit" (stops and ends).
KAVRA_TEST_AGENT(multicastAdvertiser) {
  const double interval = std::stod(args.at(0));
  IAdvertiserRef advertiser =
      IAdvertiser::New(IAdvertisement::kMulticastAdKind, 3, interval, kGroup, kPort);
  for (size_t i = 2; i < args.size(); ++i) advertiser->addAdvertisement(record(args[i], args[1]));
  advertiser->startAdvertising();
  agentSay("advertising");
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("remove ", 0) == 0) {
      advertiser->removeAdvertisement(record(line.substr(7), args[1]));
      agentSay("removed " + line.substr(7));
    } else if (line == "quit") {
      break;
    }
  }
  advertiser->stopAdvertising();
  return 0;
}

// args: updateFrequency agingThreshold. Receives over multicast (scope 3) and prints the set of
// service IDs whenever it changes ("set A,B"); prints "receiving" once started. Ends when its
// standard input ends.
KAVRA_TEST_AGENT(multicastReceiver) {
  IAdReceiverRef receiver =
      IAdReceiver::New(IAdvertisement::kMulticastAdKind, 3, std::stod(args.at(0)),
                       std::stod(args.at(1)), kGroup, kPort);
  return printSetsUntilInputEnds(*receiver);
}

// Prints which transports the factories give for the default kind (the configuration that
// KAVRA_CONFIG names decides it when the library loads).
KAVRA_TEST_AGENT(defaultKindTransports) {
  IAdvertiserRef advertiser =
      IAdvertiser::New(IAdvertisement::kDefaultAdKind, 3, 2.0, kGroup, kPort);
  IAdReceiverRef receiver = IAdReceiver::New(IAdvertisement::kDefaultAdKind, 3, 5.0, 30.0,
                                             kGroup, kPort);
  agentSay(std::string("advertiser ") +
      (dynamic_cast<CMAdvertiser*>(advertiser.get()) ? "multicast" : "other"));
  agentSay(std::string("receiver ") +
      (dynamic_cast<CMAdReceiver*>(receiver.get()) ? "multicast" : "other"));
  return 0;
}

// args: count. Posts `count` force requests as starting multicast receivers of this machine
// do, as fast as it can; prints "sent".
KAVRA_TEST_AGENT(forceFlood) {
  const int count = std::stoi(args.at(0));
  for (int i = 0; i < count; ++i) {
    sendNotification(CMulticastStrings::kKavraForceAdUpdateNotification,
                     CMulticastStrings::kMulticastReceiverID, nullptr);
  }
  agentSay("sent");
  return 0;
}

// args: count address. Sends `count` records of distinct invented IDs (address
// tcp://ADDRESS:7000, scope 3) to the group with time-to-live 1, as fast as it can; "sent".
KAVRA_TEST_AGENT(multicastIDFlood) {
  const int count = std::stoi(args.at(0));
  ostrix::CMulticastSendSocketRef socket(
      new ostrix::CMulticastSendSocket(ostrix::CInetAddress(kGroup), kPort, 1));
  for (int i = 0; i < count; ++i) {
    const ostrix::CBuffer datagram{ostrix::CString(
        "<ad id=\"fake-" + std::to_string(i) + "\" name=\"f\" kind=\"render\" scope=\"3\" "
        "url=\"tcp://" + args.at(1) + ":7000\"/>")};
    socket->send(datagram, datagram.getSize());
  }
  agentSay("sent");
  return 0;
}

// args: frequency aging. A multicast receiver that prints "count N real|none" whenever the
// number of its records or the presence of record "real" changes; "receiving" once started.
KAVRA_TEST_AGENT(multicastCounter) {
  IAdReceiverRef receiver = IAdReceiver::New(IAdvertisement::kMulticastAdKind, 3,
                                             std::stod(args.at(0)), std::stod(args.at(1)),
                                             kGroup, kPort);
  class CCounter : public IAdReceiver::Listener {
   public:
    void adUpdate(const AdvertisementMap& set) override {
      const std::string line = "count " + std::to_string(set.size()) +
                               (set.count(ostrix::CSTR("real")) ? " real" : " none");
      if (line == _last) return;
      _last = line;
      agentSay(line);
    }

   private:
    std::string _last;
  } counter;
  receiver->addListener(counter, false);
  receiver->startReceiving();
  agentSay("receiving");
  for (std::string line; std::getline(std::cin, line);) {
  }
  receiver->stopReceiving(true);
  receiver->removeListener(counter);
  return 0;
}

TEST(MulticastTransport, AConfiguredDefaultOfTwoGivesTheMulticastTransport) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(1, {.dbus = false});
  char path[] = "/tmp/kavra-multicast-config-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "advertising-method = 2\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  auto agent = hosts.run(1, {"env", std::string("KAVRA_CONFIG=") + path, CTestHosts::selfPath(),
                             std::string(CTestAgents::kOption) + "defaultKindTransports"});
  unlink(path);
  ASSERT_TRUE(agent->succeeded()) << agent->report();
  EXPECT_EQ(agent->output(), "advertiser multicast\nreceiver multicast\n") << agent->report();
}

TEST(MulticastTransport, RecordsRemovalsAndAgingTravelBetweenHosts) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2, {.avahi = false});
  // Aging after 2 s without a datagram; a pass every 0.2 s; a broadcast every 0.2 s.
  auto receiver = hosts.startAgent(2, "multicastReceiver", {"0.2", "2"});
  ASSERT_TRUE(receiver->waitForLine("receiving", 10s)) << receiver->report();
  auto advertiser = hosts.startAgent(1, "multicastAdvertiser",
                                     {"0.2", hosts.host(1).ipv4, "rec-a", "rec-b", "rec-c"});
  ASSERT_TRUE(advertiser->waitForLine("advertising", 10s)) << advertiser->report();
  ASSERT_TRUE(waitForSet(*receiver, "rec-a,rec-b,rec-c", 20s)) << receiver->report();

  advertiser->send("remove rec-b\n");
  ASSERT_TRUE(advertiser->waitForLine("removed rec-b", 10s)) << advertiser->report();
  ASSERT_TRUE(waitForSet(*receiver, "rec-a,rec-c", 20s)) << receiver->report();

  // A killed advertiser sends no removal: its records go when they have not been heard for
  // the aging threshold.
  advertiser->kill(SIGKILL);
  ASSERT_TRUE(advertiser->wait(10s));
  ASSERT_TRUE(waitForSet(*receiver, "", 20s)) << receiver->report();
  const std::string seen = receiver->output();
  EXPECT_EQ(seen.find("set rec-a\n"), std::string::npos) << "the records age out together\n" << seen;
  EXPECT_EQ(seen.find("set rec-c\n"), std::string::npos) << seen;
}

TEST(MulticastTransport, AStartingReceiverHearsAnAdvertiserOfItsHostAtOnce) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(1, {.avahi = false});
  // An hour between broadcasts and between polling passes: only the force notifications can
  // bring the records to the receiver within the test's wait.
  auto advertiser =
      hosts.startAgent(1, "multicastAdvertiser", {"3600", hosts.host(1).ipv4, "one", "two"});
  ASSERT_TRUE(advertiser->waitForLine("advertising", 10s)) << advertiser->report();
  auto receiver = hosts.startAgent(1, "multicastReceiver", {"3600", "7200"});
  ASSERT_TRUE(receiver->waitForLine("receiving", 10s)) << receiver->report();
  EXPECT_TRUE(waitForSet(*receiver, "one,two", 20s)) << receiver->report();
}

TEST(MulticastTransport, DiscoveryGoesOnByPollingWithoutTheBus) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(1, {.avahi = false});
  hosts.stopDBus(1);
  auto receiver = hosts.startAgent(1, "multicastReceiver", {"0.2", "2"});
  ASSERT_TRUE(receiver->waitForLine("receiving", 10s)) << receiver->report();
  auto advertiser =
      hosts.startAgent(1, "multicastAdvertiser", {"0.2", hosts.host(1).ipv4, "solo"});
  ASSERT_TRUE(advertiser->waitForLine("advertising", 10s)) << advertiser->report();
  ASSERT_TRUE(waitForSet(*receiver, "solo", 20s)) << receiver->report();
  advertiser->send("remove solo\n");
  ASSERT_TRUE(waitForSet(*receiver, "", 20s)) << receiver->report();
}

// Hostile datagrams from another host: one of 1,401 bytes whose first 1,400 bytes form an
// element, one whose text is not UTF-8, and removals of a real record with a newer version or a
// refused scope. All are dropped; the valid record sent after them arrives, and the real record
// stays (its advertiser sends again only in an hour, so a wrongful removal would show).
TEST(MulticastTransport, HostileDatagramsAreDroppedAndTheNextValidRecordArrives) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2, {.avahi = false});
  auto receiver = hosts.startAgent(2, "multicastReceiver", {"0.2", "3600"});
  ASSERT_TRUE(receiver->waitForLine("receiving", 10s)) << receiver->report();
  auto advertiser =
      hosts.startAgent(1, "multicastAdvertiser", {"3600", hosts.host(1).ipv4, "real"});
  ASSERT_TRUE(advertiser->waitForLine("advertising", 10s)) << advertiser->report();
  ASSERT_TRUE(waitForSet(*receiver, "real", 10s)) << receiver->report();

  const std::string address = hosts.host(1).ipv4;
  // Records of scope 3, as an advertiser sends them: only what is wrong with each drops it.
  auto text = [&](const std::string& id) {
    std::string element = record(id, address)->toXMLString(false)->getStringRef();
    return element.insert(element.size() - 2, " scope=\"3\"");
  };
  std::string cut = text("cut");
  cut.insert(cut.size() - 2, " pad=\"" + std::string(1400 - cut.size() - 7, 'p') + "\"");
  ASSERT_EQ(cut.size(), 1400u);
  std::string badUTF8 = text("ok");
  badUTF8.replace(badUTF8.find("id=\"ok\""), 7, "id=\"badutf8-\xff\xfe\"");
  const std::string next = text("next");
  auto sender = hosts.run(1, CTestHosts::agentCommand(
                                 "multicastSend", {"226.45.45.45", std::to_string(kPort),
                                                   "1:" + cut + " ", "1:" + badUTF8,
                                                   "1:<ad id=\"real\" del=\"y\" ver=\"9.0\"/>",
                                                   "1:<ad id=\"real\" del=\"y\" scope=\"4\"/>",
                                                   "1:" + next}));
  ASSERT_TRUE(sender->succeeded()) << sender->report();
  ASSERT_TRUE(waitForSet(*receiver, "next,real", 10s)) << receiver->report();
  const std::string seen = receiver->output();
  EXPECT_EQ(seen, "set \nreceiving\nset real\nset next,real\n") << seen;
  advertiser->closeInput();
  receiver->closeInput();
}

// 5,000 force requests in a burst make an advertiser send its record a handful of times, not
// 5,000 times: the requests are coalesced.
TEST(MulticastTransport, AFloodOfForceRequestsCostsAHandfulOfBroadcasts) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(1, {.avahi = false});
  auto datagrams = hosts.startAgent(1, "multicastReceive", {"226.45.45.45", std::to_string(kPort), "END"});
  ASSERT_TRUE(datagrams->waitForLine("listening on 1 interfaces", 10s)) << datagrams->report();
  auto advertiser =
      hosts.startAgent(1, "multicastAdvertiser", {"3600", hosts.host(1).ipv4, "flooded"});
  ASSERT_TRUE(advertiser->waitForLine("advertising", 10s)) << advertiser->report();
  auto flood = hosts.run(1, CTestHosts::agentCommand("forceFlood", {"5000"}));
  ASSERT_TRUE(flood->succeeded()) << flood->report();
  std::this_thread::sleep_for(1500ms);  // the coalescing window, and the answer it owes, pass
  auto end = hosts.run(1, CTestHosts::agentCommand(
                              "multicastSend", {"226.45.45.45", std::to_string(kPort), "0:END"}));
  ASSERT_TRUE(end->succeeded()) << end->report();
  ASSERT_TRUE(datagrams->wait(20s)) << datagrams->report();
  const std::string seen = datagrams->output();
  std::size_t full = 0;
  for (std::size_t at = seen.find("id=\"flooded\""); at != std::string::npos;
       at = seen.find("id=\"flooded\"", at + 1))
    ++full;
  EXPECT_GE(full, 1u) << seen;  // the start's broadcast
  // and a few answers: one at once, then at most one per half-second window while the burst
  // is being delivered
  EXPECT_LE(full, 6u) << seen;
  advertiser->closeInput();
}

// A flood of invented IDs from another host leaves a receiver within receiver-max-records and
// the real service available throughout.
TEST(MulticastTransport, AFloodOfInventedIDsStaysWithinTheRecordBound) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(2, {.avahi = false});
  char path[] = "/tmp/kavra-multicast-config-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "receiver-max-records = 1000\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  auto receiver = hosts.start(2, {"env", std::string("KAVRA_CONFIG=") + path,
                                  CTestHosts::selfPath(),
                                  std::string(CTestAgents::kOption) + "multicastCounter", "0.2",
                                  "30"});
  ASSERT_TRUE(receiver->waitForLine("receiving", 10s)) << receiver->report();
  auto advertiser =
      hosts.startAgent(1, "multicastAdvertiser", {"0.5", hosts.host(1).ipv4, "real"});
  ASSERT_TRUE(advertiser->waitForLine("advertising", 10s)) << advertiser->report();
  ASSERT_TRUE(receiver->waitForLine("count 1 real", 10s)) << receiver->report();
  auto flood = hosts.run(1, CTestHosts::agentCommand("multicastIDFlood",
                                                     {"20000", hosts.host(1).ipv4}));
  ASSERT_TRUE(flood->succeeded()) << flood->report();
  ASSERT_TRUE(receiver->waitForLine("count 1000 real", 20s)) << receiver->report();
  std::this_thread::sleep_for(1s);  // the passes that read what is left
  unlink(path);
  std::istringstream lines(receiver->output());
  bool realSeen = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("count ", 0) != 0) continue;
    const long count = std::stol(line.substr(6));
    EXPECT_LE(count, 1000) << line;
    const bool real = line.find(" real") != std::string::npos;
    if (realSeen) {
      EXPECT_TRUE(real) << "the real service went away: " << line;
    }
    realSeen = realSeen || real;
  }
  advertiser->closeInput();
  receiver->closeInput();
}

