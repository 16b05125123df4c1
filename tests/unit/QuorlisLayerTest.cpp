// The DNS-SD object layer on the in-process DNS-SD network (support/CFakeDNSNetwork.h): text
// forms, registration with its conflict retries, browsing with its bursts and domain rule,
// resolution in bursts, and the order of instances.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Advertising/Quorlis/CQuorlisAdvertisement.h"
#include "Advertising/Quorlis/CQuorlisBrowser.h"
#include "Advertising/Quorlis/CQuorlisPublisher.h"
#include "Advertising/Quorlis/CQuorlisStrings.h"
#include "Ostrix/CException.h"
#include "support/CFakeDNSNetwork.h"

using namespace kavra;
using kavra::test::CFakeDNSNetwork;
using ostrix::CSTR;
using ostrix::CStringRef;

namespace {

// The type shared by most tests here. Several expectations spell it out again as a literal, such
// as "N._tsk._tcp.@local." and the look-alikes "_tsk._udp." and "_tsk._tcp.x.", so a change here
// has to be made there too.
const std::string kType = "_tsk._tcp.";

// Every report of a publisher, browser or instance as one line, in order.
class CRecorder final : public IQuorlisPublisherListener,
                  public IQuorlisBrowserListener,
                  public IQuorlisResolverListener {
 public:
  // Filled in callback order and compared whole, so an extra, missing or swapped report fails a
  // test. Tests clear it between phases when earlier reports no longer matter.
  std::vector<std::string> events;

  // The name is read from the publisher at the time of the call, not from what the test passed in,
  // so a name numbered after a conflict shows up as "confirmed N 3".
  void publishConfirmed(const CQuorlisPublisherRef& p) override {
    events.push_back("confirmed " + p->serviceName()->getStringRef());
  }
  // Keeps the numeric code, so expectations can tell a name conflict (-65548) from a bad parameter
  // (-65540).
  void publishFailed(const CQuorlisPublisherRef&,
                     DNSServiceRegistrationReplyErrorType error) override {
    events.push_back("failed " + std::to_string(error));
  }
  void browserDidStart(const CQuorlisBrowserRef&) override { events.push_back("started"); }
  void browserDidNotStart(const CQuorlisBrowserRef&) override { events.push_back("not started"); }
  void browserDidStop(const CQuorlisBrowserRef&) override { events.push_back("stopped"); }
  // The suffix " more" records the flag that further reports of the same burst follow. The last
  // report of a burst has no suffix, which lets tests check where bursts end.
  void didFindService(const CQuorlisAdvertisementRef& i, bool more) override {
    events.push_back("found " + i->name()->getStringRef() + (more ? " more" : ""));
  }
  void didRemoveService(const CQuorlisAdvertisementRef& i, bool more) override {
    events.push_back("removed " + i->name()->getStringRef() + (more ? " more" : ""));
  }
  // Counts the addresses inside the callback, so the number reflects the list as it stood when the
  // report was made, even if a later burst replaces it.
  void didResolveService(const CQuorlisAdvertisementRef& i) override {
    std::vector<CQuorlisAddress> list;
    i->getAddresses(list);
    events.push_back("resolved " + std::to_string(list.size()));
  }
  void didNotResolveService(const CQuorlisAdvertisementRef&) override {
    events.push_back("not resolved");
  }
  void didUpdateServiceTextRecord(const CQuorlisAdvertisementRef&) override {
    events.push_back("text");
  }
};

using Events = std::vector<std::string>;

// Builds n bytes cycling through a to z. As 255 is not a multiple of 26, the second run of a split
// text starts with 'v' rather than 'a', so swapped or repeated runs are noticed.
std::string repeat(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
  return text;
}

// Takes the port in host order and stores it in network order, as socket addresses require;
// readers have to undo this with ntohs. The rest of the structure is zeroed first.
sockaddr_in ipv4(const char* address, uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, address, &in.sin_addr);
  return in;
}

// The non-const reference rejects temporaries, so the pointer passed to a reply refers to a named
// variable that is still alive during the call.
sockaddr* raw(sockaddr_in& in) { return reinterpret_cast<sockaddr*>(&in); }

}  // namespace

// --- Text forms and names ---------------------------------------------------------------------

TEST(QuorlisText, RegistrationAndUpdateFormsSplitIntoRunsOf255Bytes) {
  struct Case {
    std::size_t size, publishSize, updateSize;
  };
  // The sizes sit on the edges of the 255-byte run. 255 bytes need one run: 255 + 1 terminator, or
  // 1 length byte + 255. 256 bytes need two: 255 + separator + 1 + terminator = 258, and 2 length
  // bytes + 256 = 258. 510 fills two runs exactly and must not open an empty third. Empty text
  // gives a lone terminator for publishing but nothing at all for an update.
  for (const Case& c : {Case{0, 1, 0}, Case{255, 256, 256}, Case{256, 258, 258},
                        Case{510, 512, 512}}) {
    SCOPED_TRACE(c.size);
    const std::string text = repeat(c.size);
    const std::string publish = CQuorlisPublisher::formatInfoForPublish(CSTR(text));
    const std::string update = CQuorlisPublisher::formatInfoForUpdate(CSTR(text));
    ASSERT_EQ(publish.size(), c.publishSize);
    ASSERT_EQ(update.size(), c.updateSize);
    // Registration form: the runs joined by 0x01, ended by 0x00.
    std::string expected;
    for (std::size_t at = 0; at < c.size; at += 255) {
      // The separator goes between runs, so the first run, at offset 0, gets none.
      if (at) expected.push_back('\x01');
      expected += text.substr(at, 255);
    }
    expected.push_back('\0');
    EXPECT_EQ(publish, expected);
    // Update form: each run after its length byte, no terminator.
    expected.clear();
    for (std::size_t at = 0; at < c.size; at += 255) {
      const std::string run = text.substr(at, 255);
      // A full run has length 255, which is stored as the byte 0xFF; the cast keeps the bit
      // pattern even where char is signed.
      expected.push_back(static_cast<char>(run.size()));
      expected += run;
    }
    EXPECT_EQ(update, expected);
    // Resolved form: the runs of the registration form joined again.
    EXPECT_EQ(CQuorlisAddress::extractTextRecord(publish.c_str()), text);
  }
  // Null text is treated like empty text in both forms.
  EXPECT_EQ(CQuorlisPublisher::formatInfoForPublish(nullptr), std::string(1, '\0'));
  EXPECT_EQ(CQuorlisPublisher::formatInfoForUpdate(nullptr), "");
}

TEST(QuorlisText, NamesAndTypes) {
  EXPECT_EQ(CQuorlisPublisher::makeUniqueServiceName(CSTR("N"), 2)->getStringRef(), "N 2");
  EXPECT_EQ(kQuorlisStrings.networkType->getStringRef(), "_tsk._tcp.");
  EXPECT_EQ(CQuorlisStrings(CSTR("001b638445e6")).hostType->getStringRef(),
            "_tsk001b638445e6._tcp.");
  // This host's type: 12 lower-case hex digits between "_tsk" and "._tcp.".
  const std::string host = kQuorlisStrings.hostType->getStringRef();
  // 4 for "_tsk", 12 digits and 6 for "._tcp." make 22. ASSERT stops here on a wrong length, since
  // the fixed offsets below would mean nothing then.
  ASSERT_EQ(host.size(), 22u) << host;
  EXPECT_EQ(host.substr(0, 4), "_tsk");
  // The search starts behind the prefix and must first stop at index 16, the dot, which proves
  // that all 12 characters before it are lower-case hex digits.
  EXPECT_EQ(host.find_first_not_of("0123456789abcdef", 4), 16u) << host;
  EXPECT_EQ(host.substr(16), "._tcp.");
  EXPECT_EQ(kLocalDomainStr->getStringRef(), "local.");
  // A null domain is written out as "local." in the full name, while a given domain is kept as it
  // is.
  EXPECT_EQ(CQuorlisPublisher(1, CSTR("N"), CSTR(kType), nullptr).fullName()->getStringRef(),
            "N._tsk._tcp.@local.");
  EXPECT_EQ(CQuorlisPublisher(1, CSTR("N"), CSTR(kType), CSTR("example.org."))
                .fullName()
                ->getStringRef(),
            "N._tsk._tcp.@example.org.");
}

// --- Registration -----------------------------------------------------------------------------

TEST(QuorlisPublisher, TwoConflictsRegisterTheBaseNameThenTwoThenThree) {
  auto network = CFakeDNSNetwork::install();
  // Occupying both "N" and "N 2" forces two retries. Each refusal is reported to the listener
  // before the publisher goes on to the next name, so a failure report does not by itself mean
  // that publishing has ended.
  network->addRemote("N", kType, "", 9, {});
  network->addRemote("N 2", kType, "", 9, {});
  CRecorder recorder;
  CQuorlisPublisherRef publisher(new CQuorlisPublisher(7000, CSTR("N"), CSTR(kType), nullptr));
  // The listener is passed as a raw pointer. The recorder is declared before the publisher, so it
  // is destroyed after the publisher's reference.
  publisher->setListener(&recorder);
  publisher->publish(CSTR("hello"));
  // publishing() also fills the optional flag. Both hold before the pump, while the registration
  // still waits for its reply.
  bool port = false;
  EXPECT_TRUE(publisher->publishing(&port));
  EXPECT_TRUE(port);
  CFakeDNSNetwork::pump();
  EXPECT_EQ(recorder.events, (Events{"failed -65548", "failed -65548", "confirmed N 3"}));
  EXPECT_TRUE(publisher->published());
  EXPECT_FALSE(publisher->publishing());
  CFakeDNSNetwork::Instance instance;
  ASSERT_TRUE(network->find("N 3", kType, &instance));
  EXPECT_EQ(instance.port, 7000);
  EXPECT_EQ(instance.text, (DNSTextStrings{"hello"}));
  EXPECT_EQ(network->activityCount(), 1);  // the conflicting registrations were ended

  // Publishing again keeps the numbered name; a conflict then counts again from " 2" (taken),
  // through " 3" (taken now) to " 4".
  publisher->unpublish();
  EXPECT_FALSE(publisher->published());
  EXPECT_FALSE(network->find("N 3", kType));
  network->addRemote("N 3", kType, "", 9, {});
  recorder.events.clear();
  publisher->publish(CSTR("again"));
  CFakeDNSNetwork::pump();
  // The attempts are "N 3", "N 2", "N 3" and "N 4". The kept name is tried first, and the retries
  // are built from the base name, so the result is "N 4" and not "N 3 2".
  EXPECT_EQ(recorder.events,
            (Events{"failed -65548", "failed -65548", "failed -65548", "confirmed N 4"}));
}

TEST(QuorlisPublisher, KeepsTheNumberedNameWhenPublishedAgain) {
  auto network = CFakeDNSNetwork::install();
  network->addRemote("N", kType, "", 9, {});
  CRecorder recorder;
  CQuorlisPublisherRef publisher(new CQuorlisPublisher(7000, CSTR("N"), CSTR(kType), nullptr));
  publisher->setListener(&recorder);
  publisher->publish(CSTR("one"));
  CFakeDNSNetwork::pump();
  publisher->unpublish();
  recorder.events.clear();
  publisher->publish(CSTR("two"));
  CFakeDNSNetwork::pump();
  // No failure precedes the confirmation: the second publish starts with "N 2" and does not try
  // the occupied "N" again.
  EXPECT_EQ(recorder.events, (Events{"confirmed N 2"}));
  EXPECT_TRUE(network->find("N 2", kType));
}

TEST(QuorlisPublisher, PublishTwiceThrowsAlsoBeforeTheConfirmation) {
  auto network = CFakeDNSNetwork::install();
  CQuorlisPublisherRef publisher(new CQuorlisPublisher(7000, CSTR("N"), CSTR(kType), nullptr));
  publisher->publish(CSTR("x"));
  try {
    // No pump has run yet, so this second call meets a registration that is pending rather than
    // confirmed; the call after the pump covers the confirmed state.
    publisher->publish(CSTR("y"));
    FAIL() << "no exception";
  } catch (const ostrix::CParamException& e) {
    EXPECT_EQ(e.message(), "service already published");
  }
  CFakeDNSNetwork::pump();
  EXPECT_TRUE(publisher->published());
  EXPECT_THROW(publisher->publish(CSTR("y")), ostrix::CParamException);
  // A refused publish must leave the text of the running registration untouched.
  EXPECT_EQ(publisher->info()->getStringRef(), "x");
}

TEST(QuorlisPublisher, UpdateReplacesTheTextRecordOfTheRegistration) {
  auto network = CFakeDNSNetwork::install();
  CQuorlisPublisherRef publisher(new CQuorlisPublisher(7000, CSTR("N"), CSTR(kType), nullptr));
  try {
    // An update needs an existing registration. Without one it throws and stores nothing, so
    // info() is still null afterwards.
    publisher->update(CSTR("early"));
    FAIL() << "no exception";
  } catch (const ostrix::CNullPointerException& e) {
    EXPECT_EQ(e.message(), "Error: _dnsService is null!");
  }
  EXPECT_FALSE(publisher->info());
  publisher->publish(CSTR("first"));
  CFakeDNSNetwork::pump();
  const std::string text = repeat(300);
  // The new text is visible in the network without another pump. Its 300 bytes arrive as two
  // strings of 255 and 45.
  publisher->update(CSTR(text));
  CFakeDNSNetwork::Instance instance;
  ASSERT_TRUE(network->find("N", kType, &instance));
  EXPECT_EQ(instance.text, (DNSTextStrings{text.substr(0, 255), text.substr(255)}));
  EXPECT_EQ(instance.ttl, 90u);
  EXPECT_EQ(publisher->info()->getStringRef(), text);
}

TEST(QuorlisPublisher, RefusesATextRecordLargerThanOneMessageCarries) {
  auto network = CFakeDNSNetwork::install();
  // The largest text whose TXT form (each run of 255 bytes with its length byte) fits.
  std::size_t fits = 0;
  while (fits + 1 + (fits + 255) / 255 <= kDNSServiceMaxTextRecordLength) ++fits;
  CQuorlisPublisherRef publisher(new CQuorlisPublisher(7000, CSTR("N"), CSTR(kType), nullptr));
  try {
    publisher->publish(CSTR(repeat(fits + 1)));
    FAIL() << "no exception";
  } catch (const ostrix::CParamException& e) {
    EXPECT_NE(e.message().find(std::to_string(kDNSServiceMaxTextRecordLength)), std::string::npos)
        << e.message();
    // The message names the limit and the encoded size, not the text size. One byte above the
    // limit holds as long as the extra text byte does not open a new run after an exactly filled
    // record.
    EXPECT_NE(e.message().find(std::to_string(kDNSServiceMaxTextRecordLength + 1)),
              std::string::npos)
        << e.message();
  }
  // The size is checked before any state changes, so the same publisher can publish the largest
  // fitting text right away.
  EXPECT_FALSE(publisher->publishing());
  publisher->publish(CSTR(repeat(fits)));
  CFakeDNSNetwork::pump();
  EXPECT_TRUE(publisher->published());
  EXPECT_THROW(publisher->update(CSTR(repeat(fits + 1))), ostrix::CParamException);
  // The refused update leaves the earlier text in place.
  EXPECT_EQ(publisher->info()->getUTF8Length(), fits);
}

TEST(QuorlisPublisher, AnotherRefusalEndsThePublishing) {
  auto network = CFakeDNSNetwork::install();
  // The name "N" is free here, so the refusal comes from the injected error alone. Unlike a
  // conflict it leads to no retry under a numbered name, hence the single failure report.
  network->failNextRegistration(kDNSServiceDiscoveryBadParamErr);
  CRecorder recorder;
  CQuorlisPublisherRef publisher(new CQuorlisPublisher(7000, CSTR("N"), CSTR(kType), nullptr));
  publisher->setListener(&recorder);
  publisher->publish(CSTR("x"));
  CFakeDNSNetwork::pump();
  EXPECT_EQ(recorder.events, (Events{"failed -65540"}));
  EXPECT_FALSE(publisher->publishing());
  EXPECT_FALSE(publisher->published());
  // The refusal also gives up the registration, so an update throws just as it does before the
  // first publish.
  EXPECT_THROW(publisher->update(CSTR("y")), ostrix::CNullPointerException);
  publisher->publish(CSTR("x"));  // idle again: may publish anew
  CFakeDNSNetwork::pump();
  EXPECT_EQ(recorder.events.back(), "confirmed N");
}

// --- Browsing ---------------------------------------------------------------------------------

TEST(QuorlisBrowser, ReportsStartAndStopBeforeReturningAndFindsInBursts) {
  // With two interfaces the single instance "A" is announced and withdrawn once per interface.
  // That gives two reports per burst, of which the first carries " more".
  auto network = CFakeDNSNetwork::install(
      {{1, AF_INET, "127.0.0.1"}, {2, AF_INET6, "fd00::1"}});
  network->addRemote("A", kType, "", 9, {"a"});
  CRecorder recorder;
  CQuorlisBrowserRef browser(new CQuorlisBrowser(CSTR(kType), nullptr));
  browser->setListener(&recorder);
  browser->start();
  // Checked without a pump: the start report arrives inside start(), unlike the found reports,
  // which need one.
  EXPECT_EQ(recorder.events, (Events{"started"}));
  EXPECT_TRUE(browser->browsing());
  try {
    browser->start();
    FAIL() << "no exception";
  } catch (const ostrix::CParamException& e) {
    EXPECT_EQ(e.message(), "browser already started");
  }
  CFakeDNSNetwork::pump();
  network->removeRemote("A", kType, "");
  CFakeDNSNetwork::pump();
  EXPECT_EQ(recorder.events, (Events{"started", "found A more", "found A", "removed A more",
                                     "removed A"}));
  browser->stop();
  EXPECT_EQ(recorder.events.back(), "stopped");
  EXPECT_FALSE(browser->browsing());
  // Stopping also ends the browse activity in the network, not just the reporting.
  EXPECT_EQ(network->activityCount(), 0);
  browser->start();  // stopped: may start again
  EXPECT_EQ(recorder.events.back(), "started");
}

TEST(QuorlisBrowser, TakesItsTypeInLocalOrItsOwnDomainAndUTF8NamesOnly) {
  auto network = CFakeDNSNetwork::install();
  CRecorder recorder;
  CQuorlisBrowserRef browser(new CQuorlisBrowser(CSTR(kType), CSTR("example.org.")));
  browser->setListener(&recorder);
  browser->start();
  // Drops the "started" line. No pump follows, so the replies handed in below are the only source
  // of events.
  recorder.events.clear();
  // Calls the static callback directly with the browser as its context, which allows names, types
  // and domains that the network would not produce by itself.
  auto reply = [&](const char* name, const char* type, const char* domain, bool more) {
    CQuorlisBrowser::dns_browse_reply(
        kDNSServiceBrowserReplyAddInstance, name, type, domain,
        more ? kDNSServiceDiscoveryMoreRepliesImmediately : kDNSServiceDiscoveryNoFlags,
        browser.get());
  };
  reply("local", kType.c_str(), "local.", true);
  reply("own", kType.c_str(), "example.org.", true);
  reply("other domain", kType.c_str(), "example.com.", true);
  reply("other type", "_tsk._udp.", "local.", true);
  reply("longer type", "_tsk._tcp.x.", "local.", true);
  reply("bad \xff name", kType.c_str(), "local.", false);  // dropped, and ends the burst
  // "own" came with the more flag set but is reported without it. The flag passed on therefore
  // tells whether another accepted report follows in the burst, and is not a copy of the flag
  // received. The dropped last reply still has to close the burst, or "own" would be held back or
  // wrongly marked.
  EXPECT_EQ(recorder.events, (Events{"found local more", "found own"}));

  // A browser without a domain takes "local." and the empty domain.
  CQuorlisBrowserRef plain(new CQuorlisBrowser(CSTR(kType), nullptr));
  plain->setListener(&recorder);
  plain->start();
  recorder.events.clear();
  // A removal is passed on even though "x" was not reported as found before.
  CQuorlisBrowser::dns_browse_reply(kDNSServiceBrowserReplyRemoveInstance, "x", kType.c_str(),
                                    "", kDNSServiceDiscoveryNoFlags, plain.get());
  CQuorlisBrowser::dns_browse_reply(kDNSServiceBrowserReplyAddInstance, "y", kType.c_str(),
                                    "example.org.", kDNSServiceDiscoveryNoFlags, plain.get());
  EXPECT_EQ(recorder.events, (Events{"removed x"}));
}

// --- Resolution -------------------------------------------------------------------------------

TEST(QuorlisResolution, EachBurstReplacesTheListAndIsReportedOnce) {
  auto network = CFakeDNSNetwork::install();
  CRecorder recorder;
  CQuorlisAdvertisementRef instance(new CQuorlisAdvertisement(CSTR("A"), CSTR(kType), nullptr));
  instance->setListener(&recorder);
  instance->startResolving();
  EXPECT_TRUE(instance->resolving());
  // A second start is refused while the first is still active, before any reply has come.
  EXPECT_THROW(instance->startResolving(), ostrix::CParamException);
  sockaddr_in a = ipv4("10.0.1.7", 49152), b = ipv4("10.0.1.8", 1), c = ipv4("10.0.1.9", 2);
  const auto more = kDNSServiceDiscoveryMoreRepliesImmediately;
  // The same address serves for both socket address arguments, so the checks below do not depend
  // on which of the two is stored. The 0x01 joins two runs and vanishes from the text, giving
  // "xy".
  CQuorlisAdvertisement::dns_resolve_reply(raw(a), raw(a), "x\x01y", more, instance.get());
  CQuorlisAdvertisement::dns_resolve_reply(raw(b), raw(b), "", more, instance.get());
  // Two replies have arrived, but both announce more, so the list is not reported yet.
  EXPECT_TRUE(recorder.events.empty());
  CQuorlisAdvertisement::dns_resolve_reply(raw(c), raw(c), nullptr, kDNSServiceDiscoveryNoFlags,
                                           instance.get());
  EXPECT_EQ(recorder.events, (Events{"resolved 3"}));
  std::vector<CQuorlisAddress> list;
  instance->getAddresses(list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_STREQ(list[0].textRecord(), "xy");
  // An empty text and a missing one stay distinct: the former reads as "", the latter as null.
  EXPECT_STREQ(list[1].textRecord(), "");
  EXPECT_EQ(list[2].textRecord(), nullptr);
  const auto* stored = reinterpret_cast<const sockaddr_in*>(list[0].address());
  EXPECT_EQ(ntohs(stored->sin_port), 49152);
  EXPECT_EQ(stored->sin_addr.s_addr, a.sin_addr.s_addr);

  CQuorlisAdvertisement::dns_resolve_reply(raw(b), raw(b), "z", kDNSServiceDiscoveryNoFlags,
                                           instance.get());
  EXPECT_EQ(recorder.events, (Events{"resolved 3", "resolved 1"}));
  // The vector still holds three entries from before, so the size of 1 also shows that
  // getAddresses() replaces its contents instead of appending.
  instance->getAddresses(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_STREQ(list[0].textRecord(), "z");
  instance->stopResolving();
  EXPECT_FALSE(instance->resolving());
  EXPECT_EQ(recorder.events.size(), 2u);  // stopping reports nothing
}

TEST(QuorlisResolution, ResolvesWhatWasPublishedWithItsWholeText) {
  auto network = CFakeDNSNetwork::install();
  // 300 bytes exceed one run, so the text is split into 255 and 45 on publishing and has to come
  // back joined.
  const std::string text = repeat(300);
  CQuorlisPublisherRef publisher(new CQuorlisPublisher(7000, CSTR("N"), CSTR(kType), nullptr));
  publisher->publish(CSTR(text));
  // Lets the registration finish before resolving starts, so that the instance exists in the
  // network when it is looked up.
  CFakeDNSNetwork::pump();
  CRecorder recorder;
  CQuorlisAdvertisementRef instance(new CQuorlisAdvertisement(CSTR("N"), CSTR(kType), nullptr));
  instance->setListener(&recorder);
  instance->startResolving();
  CFakeDNSNetwork::pump();
  ASSERT_EQ(recorder.events, (Events{"resolved 1"}));
  std::vector<CQuorlisAddress> list;
  instance->getAddresses(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(std::string(list[0].textRecord()), text);
  // The length counts the joined text, without separators or length bytes.
  EXPECT_EQ(list[0].textRecordLength(), 300u);
  const auto* address = reinterpret_cast<const sockaddr_in*>(list[0].address());
  EXPECT_EQ(address->sin_family, AF_INET);
  EXPECT_EQ(ntohs(address->sin_port), 7000);
}

TEST(QuorlisResolution, CompareTreatsLocalEmptyAndNullDomainsAlike) {
  auto make = [](const char* name, const char* type, const char* domain) {
    return CQuorlisAdvertisementRef(
        new CQuorlisAdvertisement(CSTR(name), CSTR(type), domain ? CSTR(domain) : nullptr));
  };
  // Holds the spelled-out domain; the comparisons then pair it with the empty and the null form,
  // and those two with each other, so no two of the three may differ.
  const auto local = make("N", "_tsk._tcp.", "local.");
  EXPECT_EQ(local->compare(*make("N", "_tsk._tcp.", "")), 0);
  EXPECT_EQ(local->compare(*make("N", "_tsk._tcp.", nullptr)), 0);
  EXPECT_EQ(make("N", "_tsk._tcp.", nullptr)->compare(*make("N", "_tsk._tcp.", "")), 0);
  EXPECT_LT(local->compare(*make("O", "_tsk._tcp.", "local.")), 0);
  // With equal name and type the domain decides: "local." sorts after "example.org.".
  EXPECT_GT(local->compare(*make("N", "_tsk._tcp.", "example.org.")), 0);
  // Only inequality is required here; the test does not fix which type sorts first.
  EXPECT_NE(local->compare(*make("N", "_tsk0._tcp.", nullptr)), 0);
  CQuorlisAdvertisementLess less;
  // The ordering must agree with compare(): domains that count as alike make neither smaller, so
  // an ordered container treats such instances as one key.
  EXPECT_FALSE(less(local, make("N", "_tsk._tcp.", nullptr)));
  EXPECT_TRUE(less(local, make("O", "_tsk._tcp.", nullptr)));
}
