// The local-notification transport across processes of one isolated host, through its real
// dbus-daemon: a late receiver hears everything at once, records are posted once when added
// while advertising and not at all while stopped, removals reach listeners at once, records of
// a killed advertiser age out, a restart of the daemon loses no live service, the scope is
// local only, and advertising method 1 of the configuration makes the default kind use this
// transport.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "Advertising/CAdvertisement.h"
#include "Advertising/IAdReceiver.h"
#include "Advertising/IAdvertiser.h"
#include "Advertising/Notification/CDNCStrings.h"
#include "KavraSupport/CDistributedNotificationCenter.h"
#include "Ostrix/CException.h"
#include "ServiceManager/IServiceManager.h"
#include "support/CAnyUserCopy.h"
#include "support/CSetPrinter.h"
#include "support/CTestAgent.h"
#include "support/CTestHosts.h"

using namespace kavra;
using namespace kavra::test;
using namespace std::chrono_literals;
using ostrix::CSTR;
using ostrix::CStringRef;

namespace {

IAdvertisementRef localRecord(const std::string& id, const std::string& address) {
  return IAdvertisement::New(CSTR(id), CSTR("svc-" + id), CSTR("kavra.render"),
                             CSTR("a test service"), nullptr, nullptr, 0,
                             CURL::New(("tcp://" + address + ":7000").c_str()), false, -1);
}


// Prints "note ID" or "note ID removal" for every record notification on the bus.
void printRecordNotification(CFNotificationCenterRef, void*, const CStringRef&, const CStringRef&,
                             const CFDictionary* userInfo) {
  const CStringRef text = userInfo ? userInfo->getText("advertisement") : CStringRef();
  if (!text) {
    agentSay("note without record");
    return;
  }
  CAdvertisement ad(text);
  agentSay("note " + ad.serviceID()->getStringRef() + (ad.removalFlag() ? " removal" : ""));
}


// The lines of `output` that begin with `prefix`, in order.
std::vector<std::string> linesStarting(const std::string& output, const std::string& prefix) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = output.substr(start, end - start);
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

using Lines = std::vector<std::string>;

// A configuration file for the test's processes, removed with the object.
class CConfigFile {
 public:
  explicit CConfigFile(const std::string& content) {
    char dir[] = "/tmp/kavra-dnc-test-XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    _dir = dir;
    _path = _dir + "/kavra.conf";
    std::ofstream(_path) << content;
  }
  ~CConfigFile() {
    std::remove(_path.c_str());
    ::rmdir(_dir.c_str());
  }
  const std::string& path() const { return _path; }

 private:
  std::string _dir;
  std::string _path;
};

// The command line of an agent of this binary, run with the given configuration file.
std::vector<std::string> withConfig(const CConfigFile& config, const std::string& agent,
                                    const std::vector<std::string>& args) {
  std::vector<std::string> argv{"env", "KAVRA_CONFIG=" + config.path(), CTestHosts::selfPath(),
                                std::string(CTestAgents::kOption) + agent};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

// args: kind address ID... An advertiser of the given kind made for scope 3 with the default
// interval; prints "scope N", adds one record per ID (address tcp://ADDRESS:7000), starts and
// prints "advertising". Commands: "add ID" ("added ID"), "remove ID" ("removed ID"), "stop"
// ("stopped"), "start" ("started"), "setscope N" ("scope N" or "refused MESSAGE"), "quit".
KAVRA_TEST_AGENT(dncAdvertiser) {
  const auto kind = static_cast<IAdvertisement::AdvertisementKind>(std::stoi(args.at(0)));
  IAdvertiserRef advertiser =
      IAdvertiser::New(kind, 3, IAdvertiser::kDefaultBroadcastInterval,
                       IServiceManager::kMulticastAddress, IServiceManager::kMulticastPort);
  agentSay("scope " + std::to_string(advertiser->scope()));
  const std::string& address = args.at(1);
  for (std::size_t i = 2; i < args.size(); ++i) {
    advertiser->addAdvertisement(localRecord(args[i], address));
  }
  advertiser->startAdvertising();
  agentSay("advertising");
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("add ", 0) == 0) {
      advertiser->addAdvertisement(localRecord(line.substr(4), address));
      agentSay("added " + line.substr(4));
    } else if (line.rfind("remove ", 0) == 0) {
      advertiser->removeAdvertisement(localRecord(line.substr(7), address));
      agentSay("removed " + line.substr(7));
    } else if (line == "stop") {
      advertiser->stopAdvertising();
      agentSay("stopped");
    } else if (line == "start") {
      advertiser->startAdvertising();
      agentSay("started");
    } else if (line.rfind("setscope ", 0) == 0) {
      try {
        advertiser->setScope(std::stoul(line.substr(9)));
        agentSay("scope " + std::to_string(advertiser->scope()));
      } catch (const ostrix::CParamException& e) {
        agentSay(std::string("refused ") + e.what());
      }
    } else if (line == "quit") {
      break;
    }
  }
  return 0;
}

// args: agingThreshold. A local-notification receiver with that threshold, printing the set of
// service IDs whenever it changes ("set A,B"); "receiving" once started. Ends when its standard
// input ends.
KAVRA_TEST_AGENT(dncReceiver) {
  IAdReceiverRef receiver = IAdReceiver::New(IAdvertisement::kDNCAdKind, 3, 5.0, 30.0, 0, 0);
  receiver->setAgingThreshold(std::stod(args.at(0)));
  return printSetsUntilInputEnds(*receiver);
}

// Prints every record notification that the local-notification advertisers post ("note ID",
// "note ID removal"), after "observing". Ends when its standard input ends.
KAVRA_TEST_AGENT(dncObserver) {
  static int observer;
  registerForNotification(&observer, &printRecordNotification,
                          CDNCStrings::kKavraAdUpdateNotification, CDNCStrings::kDNCAdvertiserID);
  agentSay("observing");
  for (std::string line; std::getline(std::cin, line);) {
  }
  unregisterForNotifications(&observer);
  return 0;
}

class DNCTransportHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string reason = CTestHosts::unavailableReason(); !reason.empty()) {
      GTEST_SKIP() << "isolated test hosts unavailable: " << reason;
    }
    hosts = std::make_unique<CTestHosts>(1, CTestHostsOptions{.avahi = false});
  }
  CTestProcessPtr start(const std::string& agent, std::vector<std::string> args,
                        const std::string& ready) {
    auto process = hosts->startAgent(1, agent, std::move(args));
    EXPECT_TRUE(process->waitForLine(ready, 10s)) << process->report();
    return process;
  }
  const std::string& address() const { return hosts->host(1).ipv4; }

  std::unique_ptr<CTestHosts> hosts;
};

TEST_F(DNCTransportHosts, AReceiverStartedLateSeesEveryRecordAtOnce) {
  auto observer = start("dncObserver", {}, "observing");
  // The advertiser posts its records at its start, while no receiver listens; its next
  // periodic broadcast is 45 seconds away, beyond the waits below.
  auto advertiser = start("dncAdvertiser", {"1", address(), "late-a", "late-b"}, "advertising");
  ASSERT_TRUE(observer->waitForLine("note late-b", 10s)) << observer->report();
  auto receiver = start("dncReceiver", {"60"}, "receiving");
  ASSERT_TRUE(waitForSet(*receiver, "late-a,late-b", 10s)) << receiver->report();
  // They came as the answer to the receiver's force notification.
  EXPECT_EQ(linesStarting(observer->output(), "note"),
            (Lines{"note late-a", "note late-b", "note late-a", "note late-b"}));
}

TEST_F(DNCTransportHosts, AddingPostsOnceWhileAdvertisingAndNothingWhileStopped) {
  auto observer = start("dncObserver", {}, "observing");
  auto advertiser = start("dncAdvertiser", {"1", address(), "keep"}, "advertising");
  ASSERT_TRUE(observer->waitForLine("note keep", 10s)) << observer->report();

  advertiser->send("add fresh\n");
  ASSERT_TRUE(observer->waitForLine("note fresh", 10s)) << observer->report();
  advertiser->send("stop\n");
  ASSERT_TRUE(observer->waitForLine("note fresh removal", 10s)) << observer->report();
  advertiser->send("add quiet\n");
  ASSERT_TRUE(advertiser->waitForLine("added quiet", 10s)) << advertiser->report();
  advertiser->send("start\n");
  ASSERT_TRUE(observer->waitForLine("note quiet", 10s)) << observer->report();

  // One bus connection keeps the order of what it posts, so the observer's lines are the
  // advertiser's posts in order: "quiet" went out only with the restart's broadcast.
  EXPECT_EQ(linesStarting(observer->output(), "note"),
            (Lines{"note keep", "note fresh", "note fresh removal", "note keep removal",
                   "note fresh", "note keep", "note quiet"}));
}

TEST_F(DNCTransportHosts, ARemovalReachesTheListenersAtOnce) {
  auto receiver = start("dncReceiver", {"60"}, "receiving");
  auto advertiser = start("dncAdvertiser", {"1", address(), "gone", "stays"}, "advertising");
  ASSERT_TRUE(waitForSet(*receiver, "gone,stays", 10s)) << receiver->report();
  advertiser->send("remove gone\n");
  ASSERT_TRUE(waitForSet(*receiver, "stays", 10s)) << receiver->report();
  advertiser->send("stop\n");
  ASSERT_TRUE(waitForSet(*receiver, "", 10s)) << receiver->report();
}

TEST_F(DNCTransportHosts, RecordsOfAKilledAdvertiserAgeOut) {
  // Aging after 1 s unheard; the receiver's aging worker passes every 6 s.
  auto receiver = start("dncReceiver", {"1"}, "receiving");
  auto advertiser = start("dncAdvertiser", {"1", address(), "doomed"}, "advertising");
  ASSERT_TRUE(waitForSet(*receiver, "doomed", 10s)) << receiver->report();
  advertiser->kill(SIGKILL);  // no removal is posted
  ASSERT_TRUE(advertiser->wait(10s));
  ASSERT_TRUE(waitForSet(*receiver, "", 30s)) << receiver->report();
}

// What is posted while the daemon is away is lost, and the advertiser's next periodic broadcast
// is 45 s away: only the receiver's force request and the advertiser's posting again when their
// connections come back keep the live record from going unheard past the aging threshold (8 s).
// The daemon stays away 3 s; 9.5 s after the record was last heard before the restart, a
// notification of another record makes the receiver age its set as it takes it in.
TEST_F(DNCTransportHosts, ADaemonRestartReportsNoLiveServiceUnavailable) {
  auto receiver = start("dncReceiver", {"8"}, "receiving");
  auto advertiser = start("dncAdvertiser", {"1", address(), "live"}, "advertising");
  ASSERT_TRUE(waitForSet(*receiver, "live", 10s)) << receiver->report();
  const auto heard = std::chrono::steady_clock::now();
  hosts->stopDBus(1);
  std::this_thread::sleep_for(3s);  // the outage itself
  hosts->startDBus(1);
  std::this_thread::sleep_until(heard + 9500ms);
  advertiser->send("add tick\n");
  ASSERT_TRUE(advertiser->waitForLine("added tick", 10s)) << advertiser->report();
  EXPECT_TRUE(waitForSet(*receiver, "live,tick", 10s)) << receiver->report();
  EXPECT_EQ(receiver->output(), "receiving\nset live\nset live,tick\n");
}

TEST_F(DNCTransportHosts, TheAdvertiserIsLocalOnly) {
  auto advertiser = start("dncAdvertiser", {"1", address()}, "advertising");
  EXPECT_TRUE(advertiser->waitForLine("scope 1", 1s)) << advertiser->report();  // asked for 3
  advertiser->send("setscope 3\n");
  EXPECT_TRUE(advertiser->waitForLine(
      "refused DNC advertiser capable of local advertising only!", 10s))
      << advertiser->report();
  advertiser->send("setscope 1\n");
  advertiser->send("quit\n");
  ASSERT_TRUE(advertiser->wait(10s));
  EXPECT_EQ(linesStarting(advertiser->output(), "scope"), (Lines{"scope 1", "scope 1"}));
}

TEST_F(DNCTransportHosts, AdvertisingMethodOneMakesTheDefaultKindLocal) {
  CConfigFile config("# local notifications for every default-kind advertiser and receiver\n"
                     "advertising-method = 1\n");
  auto manager = hosts->start(1, withConfig(config, "smManager", {"0", "5", "30"}));
  ASSERT_TRUE(manager->waitForLine("listening", 10s)) << manager->report();
  EXPECT_TRUE(manager->waitForLine("default-kind 1", 1s)) << manager->report();
  auto advertiser = hosts->start(1, withConfig(config, "dncAdvertiser", {"0", address(), "cfg"}));
  ASSERT_TRUE(advertiser->waitForLine("advertising", 10s)) << advertiser->report();
  EXPECT_TRUE(advertiser->waitForLine("scope 1", 1s)) << advertiser->report();
  EXPECT_TRUE(manager->waitForLine("available cfg status=0", 10s)) << manager->report();
}

// Who may advertise, remove and force: the processes of root and of the receiver's own user.
// User nobody's records, removals and force requests leave a root receiver and a root
// advertiser alone, whatever sender they claim; nobody's own receiver takes nobody's records
// (and root's).
TEST_F(DNCTransportHosts, OnlyTrustedUsersMayAdvertiseRemoveOrForce) {
  test::CAnyUserCopy copy;
  auto receiver = start("dncReceiver", {"60"}, "receiving");
  auto observer = start("dncObserver", {}, "observing");
  auto advertiser = start("dncAdvertiser", {"1", address(), "mine"}, "advertising");
  ASSERT_TRUE(waitForSet(*receiver, "mine", 10s)) << receiver->report();
  ASSERT_TRUE(observer->waitForLine("note mine", 10s)) << observer->report();

  auto intruder = hosts->start(1, copy.agentAsNobody("dncAdvertiser", {"1", address(), "intruder"}));
  ASSERT_TRUE(intruder->waitForLine("advertising", 10s)) << intruder->report();
  // Nobody's receiver asks for everything: nobody's advertiser answers at once (the next
  // periodic broadcast is 45 s away), root's does not.
  auto theirs = hosts->start(1, copy.agentAsNobody("dncReceiver", {"60"}));
  ASSERT_TRUE(theirs->waitForLine("receiving", 10s)) << theirs->report();
  ASSERT_TRUE(waitForSet(*theirs, "intruder", 10s)) << theirs->report();
  intruder->send("add mine\n");  // a record under the ID of root's, then its removal
  ASSERT_TRUE(intruder->waitForLine("added mine", 10s)) << intruder->report();
  ASSERT_TRUE(waitForSet(*theirs, "intruder,mine", 10s)) << theirs->report();
  intruder->send("remove mine\n");
  ASSERT_TRUE(intruder->waitForLine("removed mine", 10s)) << intruder->report();
  ASSERT_TRUE(waitForSet(*theirs, "intruder", 10s)) << theirs->report();

  // Root's receiver took none of it; root's advertiser posted once, at its start.
  advertiser->send("quit\n");
  ASSERT_TRUE(advertiser->wait(10s)) << advertiser->report();
  ASSERT_TRUE(waitForSet(*receiver, "", 10s)) << receiver->report();
  const std::string sets = receiver->output();
  EXPECT_EQ(sets.find("intruder"), std::string::npos) << sets;
  EXPECT_EQ(sets, "receiving\nset mine\nset \n") << sets;
  const std::string notes = observer->output();
  EXPECT_EQ(notes, "observing\nnote mine\nnote mine removal\n") << notes;
  intruder->closeInput();
  theirs->closeInput();
}

