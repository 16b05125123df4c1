// Net services and net-service browsers over the in-process DNS-SD network: the delegate's
// reports and their order, collisions, text updates right after publishing (also from another
// thread), bursts of finds, resolution and its time-out.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <thread>
#include <vector>

#include "Platform/CNetService.h"
#include "Platform/CNetServiceBrowser.h"
#include "Platform/INetServiceBrowserDelegate.h"
#include "Platform/INetServiceDelegate.h"
#include "support/CFakeDNSNetwork.h"

using namespace kavra;
using kavra::test::CFakeDNSNetwork;

namespace {

// Turns each report into a string, so that one comparison of `events` checks which reports came,
// how many and in what order. A failure carries its code after a space: error -72003 is kept as
// "didNotPublish -72003". The tests hand over a bare pointer with setDelegate() and declare the
// recorder before the service, so it is destroyed after the test's reference to that service.
struct Recorder final : INetServiceDelegate {
  std::vector<std::string> events;
  void netServiceWillPublish(CNetService&) override { events.push_back("willPublish"); }
  void netServiceDidPublish(CNetService&) override { events.push_back("didPublish"); }
  void netServiceDidNotPublish(CNetService&, int e) override {
    events.push_back("didNotPublish " + std::to_string(e));
  }
  void netServiceDidResolveAddress(CNetService&) override { events.push_back("resolved"); }
  void netServiceDidNotResolve(CNetService&, int e) override {
    events.push_back("didNotResolve " + std::to_string(e));
  }
  void netServiceDidStop(CNetService&) override { events.push_back("didStop"); }
};

// A find is kept as "+name domain", a removal as "-name" without the domain, and both end in "
// more" when the browser announces further reports of the same burst. `services` grows with finds
// and removals alike but not with the other events, so its indexes are not those of `events`.
struct BrowserRecorder final : INetServiceBrowserDelegate {
  std::vector<std::string> events;
  std::vector<CNetServiceRef> services;
  void netServiceBrowserWillSearch(CNetServiceBrowser&) override { events.push_back("willSearch"); }
  void netServiceBrowserDidNotSearch(CNetServiceBrowser&, int e) override {
    events.push_back("didNotSearch " + std::to_string(e));
  }
  void netServiceBrowserDidStopSearch(CNetServiceBrowser&) override { events.push_back("didStop"); }
  void netServiceBrowserDidFindService(CNetServiceBrowser&, const CNetServiceRef& s, bool more) override {
    events.push_back("+" + s->name() + " " + s->domain() + (more ? " more" : ""));
    services.push_back(s);
  }
  void netServiceBrowserDidRemoveService(CNetServiceBrowser&, const CNetServiceRef& s, bool more) override {
    events.push_back("-" + s->name() + (more ? " more" : ""));
    services.push_back(s);
  }
};

using Events = std::vector<std::string>;

}  // namespace

TEST(NetService, PublishAnnouncesBeforeItReturnsSoATextUpdateRightAfterNeedsNoWait) {
  auto net = CFakeDNSNetwork::install();
  Recorder delegate;
  CNetServiceRef service(new CNetService("", "_tsk._tcp.", "N", 7000));
  service->setDelegate(&delegate);
  service->setProtocolSpecificInformation("old");
  service->publish();
  // didPublish waits for the run loop, which has not run yet. The update that follows is therefore
  // accepted while the delegate knows of nothing but the start.
  EXPECT_EQ(delegate.events, Events{"willPublish"});
  // On the publishing thread, before its run loop ran: an empty text is one 0x00 byte.
  EXPECT_EQ(service->updateTextRecord(std::string_view("\0", 1)), kDNSServiceDiscoveryNoError);
  CFakeDNSNetwork::pump();
  EXPECT_EQ(delegate.events, (Events{"willPublish", "didPublish"}));
  CFakeDNSNetwork::Instance instance;
  ASSERT_TRUE(net->find("N", "_tsk._tcp.", &instance));
  // The zero byte is read as the length of a first, empty string, hence one string of no bytes and
  // not an empty list.
  EXPECT_EQ(instance.text, std::vector<std::string>{""});
  EXPECT_EQ(instance.ttl, 90u);

  // From another thread: the update reaches the publishing thread's loop.
  std::thread([&] {
    // The text is passed in its DNS form: a length byte of 3 and then the three letters, four
    // bytes in all. The join() lets the call finish before the loop is pumped.
    EXPECT_EQ(service->updateTextRecord(std::string("\x03new", 4)), kDNSServiceDiscoveryNoError);
  }).join();
  CFakeDNSNetwork::pump();
  ASSERT_TRUE(net->find("N", "_tsk._tcp.", &instance));
  EXPECT_EQ(instance.text, std::vector<std::string>{"new"});
  // The service gives its text back without the leading length byte.
  EXPECT_EQ(service->protocolSpecificInformation(), "new");

  service->stop();
  // The stop is reported from inside stop(), with no pump in between, and the name is gone from
  // the network by then too.
  EXPECT_EQ(delegate.events.back(), "didStop");
  EXPECT_FALSE(net->find("N", "_tsk._tcp."));
  EXPECT_EQ(service->updateTextRecord("x"), kDNSServiceDiscoveryBadReferenceErr);
}

TEST(NetService, ATakenNameIsACollisionThatEndsThePublication) {
  auto net = CFakeDNSNetwork::install();
  // The name is held by another host before the service asks for it. The different port, 7001
  // against 7000, does not make the two distinct.
  net->addRemote("N", "_tsk._tcp.", "", 7000, {});
  Recorder delegate;
  CNetServiceRef service(new CNetService("", "_tsk._tcp.", "N", 7001));
  service->setDelegate(&delegate);
  service->publish();
  service->publish();  // still under way
  CFakeDNSNetwork::pump();
  // The refused second publish() reports -72003 at once, ahead of the collision, -72001, which
  // arrives with the pump. The second call does not disturb the first, and didPublish is not
  // reported at all.
  EXPECT_EQ(delegate.events, (Events{"willPublish", "didNotPublish -72003", "didNotPublish -72001"}));
  EXPECT_EQ(net->activityCount(), 0);
  service->stop();  // nothing runs: nothing to report
  EXPECT_EQ(delegate.events.size(), 3u);
  EXPECT_EQ(service->updateTextRecord("x"), kDNSServiceDiscoveryBadReferenceErr);
}

TEST(NetService, ResolvesEveryAddressOfABurstAndTimesOutWhenNothingIsFound) {
  // One interface with an IPv4 and an IPv6 address: both arrive in one burst, which must give one
  // "resolved" report and not two.
  auto net = CFakeDNSNetwork::install({{1, AF_INET, "127.0.0.1"}, {1, AF_INET6, "::1"}});
  // 255 bytes is the most that one length byte can describe, so this text needs a second string
  // for its last letter.
  net->addRemote("R", "_tsk._tcp.", "", 7100, {std::string(255, 'a'), "b"});
  Recorder delegate;
  CNetServiceRef service(new CNetService("local.", "_tsk._tcp.", "R"));
  service->setDelegate(&delegate);
  service->resolve();
  CFakeDNSNetwork::pump();
  EXPECT_EQ(delegate.events, Events{"resolved"});
  auto addresses = service->addresses();
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[0].version, 4);
  EXPECT_EQ(addresses[1].version, 6);
  EXPECT_EQ(service->port(), 7100);
  // The first length byte is dropped but the one between the strings stays: 255 + 1 + 1 = 257
  // bytes. The literal is written in two parts because "b" is a hexadecimal digit and would be
  // read into the escape.
  EXPECT_EQ(service->protocolSpecificInformation(), std::string(255, 'a') + "\x01" "b");
  // The resolution keeps running after its first report, so a changed text is reported again
  // without another resolve().
  net->setRemoteText("R", "_tsk._tcp.", "", {"c"});
  CFakeDNSNetwork::pump();
  EXPECT_EQ(delegate.events, (Events{"resolved", "resolved"}));
  EXPECT_EQ(service->protocolSpecificInformation(), "c");
  service->stop();

  Recorder missing;
  CNetServiceRef absent(new CNetService("", "_tsk._tcp.", "Absent"));
  absent->setDelegate(&missing);
  absent->resolveWithTimeout(0.01);
  CRunLoopRef loop = CRunLoop::current();
  // The time-out of 10 ms needs a running loop to fire. The wait ends with the first report and
  // gives up after 500 turns of 10 ms, about five seconds.
  for (int i = 0; i < 500 && missing.events.empty(); ++i) loop->runFor(std::chrono::milliseconds(10));
  EXPECT_EQ(missing.events, Events{"didNotResolve -72007"});
  EXPECT_EQ(net->activityCount(), 0);
}

TEST(NetServiceBrowser, ReportsBurstsOfEqualServicesAndStopsBeforeReturning) {
  auto net = CFakeDNSNetwork::install({{1, AF_INET, "127.0.0.1"}, {1, AF_INET6, "::1"}});
  net->addRemote("A", "_tsk._tcp.", "", 7000, {});
  BrowserRecorder delegate;
  CNetServiceBrowserRef browser(new CNetServiceBrowser);
  browser->setDelegate(&delegate);
  browser->searchForServicesOfType("_tsk._tcp.", "");
  browser->searchForServicesOfType("_tsk._tcp.", "");
  // The second search is refused with -72003 while the first goes on, as the finds below show.
  EXPECT_EQ(delegate.events, (Events{"willSearch", "didNotSearch -72003"}));
  CFakeDNSNetwork::pump();
  net->removeRemote("A", "_tsk._tcp.", "");
  CFakeDNSNetwork::pump();
  // The two addresses make the service appear twice and vanish twice. In each pair the first
  // report says that more follows and the second closes the burst.
  EXPECT_EQ(delegate.events, (Events{"willSearch", "didNotSearch -72003", "+A local. more", "+A local.",
                                     "-A more", "-A"}));
  ASSERT_EQ(delegate.services.size(), 4u);
  // Index 0 is the first find and index 3 the last removal: equality goes by what the service is,
  // not by the object. The next line shows that a service reported in "local." also equals one
  // made with an empty domain.
  EXPECT_TRUE(delegate.services[0]->isEqual(*delegate.services[3]));
  EXPECT_TRUE(delegate.services[0]->isEqual(CNetService("", "_tsk._tcp.", "A")));
  EXPECT_FALSE(delegate.services[0]->isEqual(CNetService("", "_tsk._tcp.", "B")));

  // No pump follows before the stop, so this find is still outstanding when the browser stops and
  // must then be dropped.
  net->addRemote("Late", "_tsk._tcp.", "", 7000, {});
  browser->stop();
  EXPECT_EQ(delegate.events.back(), "didStop");
  CFakeDNSNetwork::pump();
  EXPECT_EQ(delegate.events.back(), "didStop") << "nothing after the stop";
  EXPECT_FALSE(browser->searching());

  BrowserRecorder bad;
  browser->setDelegate(&bad);
  browser->searchForServicesOfType("", "");
  // An empty type is refused before the search begins: there is no willSearch ahead of the error.
  EXPECT_EQ(bad.events, Events{"didNotSearch -72004"});
}
