// Net services and net-service browsers on avahi-daemon between isolated test hosts: a name
// taken on another host is a collision (-72001), and a third host finds and resolves both
// publications with their text records.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Platform/CNetService.h"
#include "Platform/CNetServiceBrowser.h"
#include "Platform/INetServiceBrowserDelegate.h"
#include "Platform/INetServiceDelegate.h"
#include "support/CAgentLineLoop.h"
#include "support/CTestAgent.h"
#include "support/CTestHosts.h"

using namespace kavra;
using namespace kavra::test;
using namespace std::chrono_literals;

namespace {

// Prints what its services and browser report; see the agent below.
struct Reporter final : INetServiceDelegate, INetServiceBrowserDelegate {
  // Keeps a reference to each found service past the callback that delivered it, so the agent can
  // stop them all once its loop ends.
  std::vector<CNetServiceRef> kept;

  void netServiceWillPublish(CNetService& s) override { agentSay("willPublish " + s.name()); }
  void netServiceDidPublish(CNetService& s) override { agentSay("didPublish " + s.name()); }
  void netServiceDidNotPublish(CNetService& s, int error) override {
    agentSay("didNotPublish " + s.name() + " " + std::to_string(error));
  }
  void netServiceDidResolveAddress(CNetService& s) override {
    std::ostringstream line;
    line << "resolved " << s.name() << " port " << s.port() << " text "
         << s.protocolSpecificInformation();
    // Adds one " v" part per address, so port 7000, text "one" and a single address of version 4
    // give "resolved Shared port 7000 text one v4"; with no address the line ends after the text.
    for (const auto& a : s.addresses()) line << " v" << a.version;
    agentSay(line.str());
  }
  void netServiceDidNotResolve(CNetService& s, int error) override {
    agentSay("didNotResolve " + s.name() + " " + std::to_string(error));
  }
  void netServiceBrowserWillSearch(CNetServiceBrowser&) override { agentSay("willSearch"); }
  void netServiceBrowserDidFindService(CNetServiceBrowser&, const CNetServiceRef& s, bool) override {
    agentSay("found " + s->name());
    // The delegate must be in place before resolve(), since the outcome is reported through it.
    s->setDelegate(this);
    s->resolve();
    kept.push_back(s);
  }
};

// args: "publish NAME PORT TEXT" or "browse". Runs until its input ends.
KAVRA_TEST_AGENT(netservice) {
  // Declared first so that it is destroyed last: the service and the browser are given its bare
  // address as their delegate.
  Reporter reporter;
  CNetServiceRef service;
  CNetServiceBrowserRef browser;
  if (args.at(0) == "publish") {
    // PORT must be a decimal number from 0 to 65535: std::stoi throws on other text, and the cast
    // keeps only the low 16 bits, so 65537 would become 1.
    service = new CNetService("", "_tsk._tcp.", args.at(1),
                              static_cast<uint16_t>(std::stoi(args.at(2))));
    // Delegate and text are set before publish(), so that the first report is not missed and the
    // record goes out with its text.
    service->setDelegate(&reporter);
    service->setProtocolSpecificInformation(args.at(3));
    service->publish();
  } else {
    browser = new CNetServiceBrowser;
    browser->setDelegate(&reporter);
    browser->searchForServicesOfType("_tsk._tcp.", "");
  }
  agentRunLoopWithLines([](const std::string&) {});
  // Only one of the two is set, depending on the mode, and kept stays empty when publishing.
  if (service) service->stop();
  if (browser) browser->stop();
  for (auto& s : reporter.kept) s->stop();
  return 0;
}

}  // namespace

TEST(NetServiceHosts, ANameTakenOnAnotherHostCollidesAndAThirdHostResolvesWhatIsPublished) {
  KAVRA_REQUIRE_TEST_HOSTS();
  CTestHosts hosts(3);
  auto first = hosts.startAgent(1, "netservice", {"publish", "Shared", "7000", "one"});
  ASSERT_TRUE(first->waitForLine("willPublish Shared", 10s)) << first->report();
  // The name must be held by host 1 before host 2 asks for it; otherwise either could win.
  ASSERT_TRUE(first->waitForLine("didPublish Shared", 10s)) << first->report();
  auto second = hosts.startAgent(2, "netservice", {"publish", "Shared", "7001", "two"});
  EXPECT_TRUE(second->waitForLine("didNotPublish Shared -72001", 10s)) << second->report();
  // Same host as the refused publication, so only the name differs in what decides success.
  auto other = hosts.startAgent(2, "netservice", {"publish", "Other", "7002", "two"});
  ASSERT_TRUE(other->waitForLine("didPublish Other", 10s)) << other->report();

  auto browser = hosts.startAgent(3, "netservice", {"browse"});
  // The trailing "v" demands at least one address of whatever version; port and text show that
  // host 1's record was resolved, not the refused one with 7001 and "two".
  EXPECT_TRUE(browser->waitForOutput("resolved Shared port 7000 text one v", 10s)) << browser->report();
  EXPECT_TRUE(browser->waitForOutput("resolved Other port 7002 text two v", 10s)) << browser->report();
}
