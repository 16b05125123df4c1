// The DNS Service Discovery interface over the in-process network: reply shapes, bursts,
// conflicts, text forms, and freeing references from inside their own replies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "Ostrix/CException.h"
#include "Platform/CDNSTextRecord.h"
#include "Platform/CRunLoop.h"
#include "Platform/DNSServiceDiscovery.h"
#include "Platform/IDNSServiceBackend.h"
#include "support/CFakeDNSNetwork.h"

using namespace kavra;
using kavra::test::CFakeDNSNetwork;

namespace {

// Collects the error codes of one registration and owns its reference. The object's address is the
// callback's context, so it must stay in place until the reference is freed; the destructor frees
// it, or passes null when the reference was already given up.
struct Registration {
  std::vector<int> replies;
  dns_service_discovery_ref ref = nullptr;
  bool freeOnReply = false;
  static void reply(DNSServiceRegistrationReplyErrorType error, void* context) {
    auto* self = static_cast<Registration*>(context);
    self->replies.push_back(error);
    // The member is nulled before the free, so the destructor can't free the same reference again.
    // The replies come from the run loop, so the test has stored the reference by the time this
    // runs.
    if (self->freeOnReply) DNSServiceDiscoveryDeallocate(std::exchange(self->ref, nullptr));
  }
  ~Registration() { DNSServiceDiscoveryDeallocate(ref); }
};

// Records each browser reply in arrival order. The strings are copied into std::string, so the
// checks don't depend on the callback's pointers staying valid. It doesn't own the browser
// reference; the test frees it.
struct Browse {
  struct Event {
    int result;
    std::string name, type, domain;
    uint32_t flags;
  };
  std::vector<Event> events;
  static void reply(DNSServiceBrowserReplyResultType result, const char* name, const char* type,
                    const char* domain, DNSServiceDiscoveryReplyFlags flags, void* context) {
    static_cast<Browse*>(context)->events.push_back({result, name, type, domain, flags});
  }
};

// Records each resolver reply, keeping just the families, port, text and flags that the tests
// compare. The reference stays with the test, as with Browse.
struct Resolve {
  struct Reply {
    int family, interfaceFamily;
    uint16_t port;
    std::string text;
    uint32_t flags;
  };
  std::vector<Reply> replies;
  static void reply(sockaddr* interface, sockaddr* address, const char* text,
                    DNSServiceDiscoveryReplyFlags flags, void* context) {
    // The port sits in a family-specific structure, so the family picks the cast; whatever isn't
    // AF_INET is read as IPv6. ntohs lets the tests compare with plain numbers such as 7100.
    uint16_t port = address->sa_family == AF_INET
                        ? ntohs(reinterpret_cast<sockaddr_in*>(address)->sin_port)
                        : ntohs(reinterpret_cast<sockaddr_in6*>(address)->sin6_port);
    static_cast<Resolve*>(context)->replies.push_back(
        {address->sa_family, interface->sa_family, port, text, flags});
  }
};

// Pulls out the flags so a whole burst can be compared at once. In the bursts tested here each
// reply but the last has 1 and the last has 0, so four replies give {1, 1, 1, 0}.
std::vector<uint32_t> flagsOf(const std::vector<Browse::Event>& events) {
  std::vector<uint32_t> flags;
  for (const auto& e : events) flags.push_back(e.flags);
  return flags;
}

}  // namespace

TEST(DNSTextRecord, FormsRoundTripAndRefuseWhatIsNotText) {
  CDNSTextRecord::Strings strings;
  std::string text510(255, 'a');
  // Byte 0x01 separates strings in the registration form, so these 511 characters parse as two
  // strings of 255.
  text510 += '\x01';
  text510 += std::string(255, 'b');
  ASSERT_TRUE(CDNSTextRecord::parseRegistrationForm(text510.c_str(), strings));
  ASSERT_EQ(strings.size(), 2u);
  // Each string costs one length byte plus its characters in the wire form: 2 * (1 + 255) = 512.
  EXPECT_EQ(CDNSTextRecord::wireLength(strings), 512u);
  std::string wire = CDNSTextRecord::toWireForm(strings);
  EXPECT_EQ(static_cast<unsigned char>(wire[0]), 255u);
  CDNSTextRecord::Strings back;
  ASSERT_TRUE(CDNSTextRecord::parseWireForm(wire, back));
  EXPECT_EQ(back, strings);
  EXPECT_EQ(CDNSTextRecord::toResolvedForm(strings), text510);

  // The vector still holds two strings here, so this also shows that parsing an empty text clears
  // earlier contents.
  ASSERT_TRUE(CDNSTextRecord::parseRegistrationForm("", strings));
  EXPECT_TRUE(strings.empty());
  // A length byte can't express 256, so a longer string is refused rather than split.
  EXPECT_FALSE(CDNSTextRecord::parseRegistrationForm(std::string(256, 'x').c_str(), strings));
  // The length byte promises five bytes but three follow. The literal is in two pieces because
  // "\x05abc" would be read as one long hex escape.
  EXPECT_FALSE(CDNSTextRecord::parseWireForm(std::string("\x05" "abc"), strings));
  // A UTF-8 character split between two strings is still text once they are joined.
  EXPECT_EQ(CDNSTextRecord::toResolvedForm({"caf\xC3", "\xA9"}), "caf\xC3\x01\xA9");
  // A lone lead byte stays incomplete even after joining, so the whole text resolves to empty.
  EXPECT_EQ(CDNSTextRecord::toResolvedForm({"caf\xC3"}), "");
  // A string that holds the separator itself would look like two strings, so it has no resolved
  // form.
  EXPECT_EQ(CDNSTextRecord::toResolvedForm({"a\x01" "b"}), "");
  // The resolved form is handed on as a C string, which a zero byte would cut short. The explicit
  // length 3 is needed to get that byte into the string here.
  EXPECT_EQ(CDNSTextRecord::toResolvedForm({std::string("a\0b", 3)}), "");
}

TEST(DNSServiceDiscovery, SecondRegistrationOfANameConflictsAndFreeingInsideTheReplyIsSafe) {
  auto net = CFakeDNSNetwork::install();
  Registration first, second;
  first.ref = DNSServiceRegistrationCreate("N", "_tsk._tcp.", "", htons(7000), "hello",
                                           Registration::reply, &first);
  // The null domain must name the same place as the empty one above, or the two registrations
  // wouldn't conflict.
  second.ref = DNSServiceRegistrationCreate("N", "_tsk._tcp.", nullptr, htons(7001), "",
                                            Registration::reply, &second);
  // Setting this after the create call is early enough, because no reply is delivered before
  // pump().
  second.freeOnReply = true;
  ASSERT_TRUE(first.ref && second.ref);
  EXPECT_TRUE(DNSServiceDiscoveryIsAttached(first.ref));
  EXPECT_TRUE(first.replies.empty()) << "replies come from the run loop, not the call";
  CFakeDNSNetwork::pump();
  EXPECT_EQ(first.replies, std::vector<int>{0});
  EXPECT_EQ(second.replies, std::vector<int>{kDNSServiceDiscoveryNameConflict});
  CFakeDNSNetwork::Instance instance;
  ASSERT_TRUE(net->find("N", "_tsk._tcp.", &instance));
  // The port was passed in network order and is stored in host order; 7000 rather than 7001 shows
  // that the first registration kept the name.
  EXPECT_EQ(instance.port, 7000);
  EXPECT_EQ(instance.text, CDNSTextRecord::Strings{"hello"});
  // The second registration freed itself inside its conflict reply, leaving only the first.
  EXPECT_EQ(net->activityCount(), 1);

  DNSServiceDiscoveryDeallocate(std::exchange(first.ref, nullptr));
  // No pump in between: freeing the reference withdraws the name at once.
  EXPECT_FALSE(net->find("N", "_tsk._tcp."));
}

TEST(DNSServiceDiscovery, BrowseReportsOneFindPerInterfaceAndProtocolAsOneBurst) {
  // One interface index with two protocols counts as two places to find a service, so each
  // matching instance is reported twice.
  auto net = CFakeDNSNetwork::install({{1, AF_INET, "127.0.0.1"}, {1, AF_INET6, "::1"}});
  net->addRemote("A", "_tsk._tcp.", "", 7000, {"a"});
  net->addRemote("B", "_other._tcp.", "", 7000, {"b"});
  Browse browse;
  dns_service_discovery_ref ref =
      DNSServiceBrowserCreate("_tsk._tcp.", "", Browse::reply, &browse);
  ASSERT_TRUE(ref);
  CFakeDNSNetwork::pump();
  ASSERT_EQ(browse.events.size(), 2u);
  EXPECT_EQ(flagsOf(browse.events), (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(browse.events[0].name, "A");
  EXPECT_EQ(browse.events[0].type, "_tsk._tcp.");
  EXPECT_EQ(browse.events[0].domain, "local.");

  browse.events.clear();
  // The removal and the addition both happen before the next pump, so they share a burst: two
  // removals for A, then two additions for C, with only the fourth reply flagged 0.
  net->removeRemote("A", "_tsk._tcp.", "");
  net->addRemote("C", "_tsk._tcp.", "", 7001, {});
  CFakeDNSNetwork::pump();
  ASSERT_EQ(browse.events.size(), 4u);
  EXPECT_EQ(flagsOf(browse.events), (std::vector<uint32_t>{1, 1, 1, 0}));
  EXPECT_EQ(browse.events[0].result, kDNSServiceBrowserReplyRemoveInstance);
  EXPECT_EQ(browse.events[3].result, kDNSServiceBrowserReplyAddInstance);
  DNSServiceDiscoveryDeallocate(ref);
  EXPECT_EQ(net->activityCount(), 0);
}

TEST(DNSServiceDiscovery, ResolutionBurstsAreTheWholeCurrentListAndFollowTextUpdates) {
  auto net = CFakeDNSNetwork::install({{1, AF_INET, "127.0.0.1"}, {1, AF_INET6, "::1"}});
  std::string text(300, 't');
  // The 300 characters exceed one string's 255, so they are registered as strings of 255 and 45.
  // The resolver must return the same form, separator included.
  std::string form = text.substr(0, 255) + '\x01' + text.substr(255);
  Registration reg;
  reg.ref = DNSServiceRegistrationCreate("R", "_tsk._tcp.", "", htons(7100), form.c_str(),
                                         Registration::reply, &reg);
  Resolve resolve;
  dns_service_discovery_ref ref =
      DNSServiceResolverResolve("R", "_tsk._tcp.", "local.", Resolve::reply, &resolve);
  ASSERT_TRUE(reg.ref && ref);
  CFakeDNSNetwork::pump();
  ASSERT_EQ(resolve.replies.size(), 2u);
  EXPECT_EQ(resolve.replies[0].flags, 1u);
  EXPECT_EQ(resolve.replies[1].flags, 0u);
  EXPECT_EQ(resolve.replies[0].family, AF_INET);
  EXPECT_EQ(resolve.replies[0].interfaceFamily, AF_INET);
  EXPECT_EQ(resolve.replies[1].family, AF_INET6);
  EXPECT_EQ(resolve.replies[0].port, 7100);
  EXPECT_EQ(resolve.replies[0].text, form);

  resolve.replies.clear();
  // Updates take the wire form, not the registration form: "new" becomes four bytes, a length byte
  // of 3 and the letters.
  std::string wire = CDNSTextRecord::toWireForm({"new"});
  EXPECT_EQ(DNSServiceRegistrationUpdateRecord(reg.ref, 0, static_cast<uint16_t>(wire.size()),
                                               wire.data(), 90),
            kDNSServiceDiscoveryNoError);
  CFakeDNSNetwork::pump();
  ASSERT_EQ(resolve.replies.size(), 2u) << "a text change is a new burst of the whole list";
  EXPECT_EQ(resolve.replies[0].text, "new");
  EXPECT_EQ(resolve.replies[1].flags, 0u);

  // Record 0 was accepted above; another record number is a bad parameter.
  EXPECT_EQ(DNSServiceRegistrationUpdateRecord(reg.ref, 1, 0, "", 90),
            kDNSServiceDiscoveryBadParamErr);
  // This is a live reference, but to a resolution, and only a registration has a text to update.
  EXPECT_EQ(DNSServiceRegistrationUpdateRecord(ref, 0, 0, "", 90),
            kDNSServiceDiscoveryBadReferenceErr);
  DNSServiceDiscoveryDeallocate(ref);
}

// The form of a text that fills `wireBytes` in the DNS TXT form.
std::string formOfWireLength(std::size_t wireBytes) {
  std::string form;
  while (wireBytes > 256) {
    form += std::string(255, 'x') + '\x01';
    wireBytes -= 256;
  }
  return form + std::string(wireBytes - 1, 'x');
}

TEST(DNSServiceDiscovery, TextTooLargeForOneMessageIsRefusedWithSizeAndLimit) {
  // Measured with avahi-daemon: 1405 bytes of TXT go out under this name, 1406 do not.
  EXPECT_EQ(DNSServiceMaxTextRecordLength("Big1404", "_tsk._tcp.", ""), 1405u);
  // A missing trailing dot and a spelled-out "local." must not change the limit.
  EXPECT_EQ(DNSServiceMaxTextRecordLength("Big1404", "_tsk._tcp", "local."), 1405u);
  // The constant has to hold for long names too, so it is compared with the limit for a 63-byte
  // name, the longest a DNS label allows, and a long type.
  EXPECT_LE(kDNSServiceMaxTextRecordLength,
            DNSServiceMaxTextRecordLength(std::string(63, 'n').c_str(), "_tsk0123456789ab._tcp.", ""));

  auto net = CFakeDNSNetwork::install();
  // The limit depends on name, type and domain, so it is asked for with the same ones that are
  // registered below.
  const std::size_t limit = DNSServiceMaxTextRecordLength("Big", "_tsk._tcp.", "");
  Registration reg;
  reg.ref = DNSServiceRegistrationCreate("Big", "_tsk._tcp.", "", htons(1),
                                         formOfWireLength(limit).c_str(), Registration::reply, &reg);
  ASSERT_TRUE(reg.ref);
  try {
    // One byte over the limit throws instead of returning null. The null context is harmless
    // because no registration starts and so no reply can arrive.
    DNSServiceRegistrationCreate("Big", "_tsk._tcp.", "", htons(1),
                                 formOfWireLength(limit + 1).c_str(), Registration::reply, nullptr);
    FAIL() << "no exception";
  } catch (const ostrix::CParamException& e) {
    EXPECT_NE(e.message().find(std::to_string(limit + 1) + " bytes, limit " + std::to_string(limit)),
              std::string::npos)
        << e.message();
  }
  // Updates are held to the same limit as new registrations; the size is well within uint16_t, so
  // the cast loses nothing.
  std::string wire(limit + 1, '\0');
  EXPECT_THROW(DNSServiceRegistrationUpdateRecord(reg.ref, 0, static_cast<uint16_t>(wire.size()),
                                                  wire.data(), 90),
               ostrix::CParamException);
  // Neither refused call left an activity behind or ended the existing registration.
  EXPECT_EQ(net->activityCount(), 1);
}

TEST(DNSServiceDiscovery, BadArgumentsGiveNullReferences) {
  auto net = CFakeDNSNetwork::install();
  // Byte 0xFF never occurs in UTF-8, so the name is refused. Unlike an oversized text, this gives
  // null rather than an exception.
  EXPECT_EQ(DNSServiceRegistrationCreate("bad\xFF", "_tsk._tcp.", "", 0, "", Registration::reply,
                                         nullptr),
            nullptr);
  EXPECT_EQ(DNSServiceBrowserCreate("", "", Browse::reply, nullptr), nullptr);
  EXPECT_EQ(DNSServiceResolverResolve(nullptr, "_tsk._tcp.", "", Resolve::reply, nullptr), nullptr);
  EXPECT_FALSE(DNSServiceDiscoveryIsAttached(nullptr));
  // Registration's destructor relies on null being accepted here.
  DNSServiceDiscoveryDeallocate(nullptr);
  EXPECT_EQ(net->activityCount(), 0);
}

namespace {

// A backend whose resolutions the test drives by hand.
struct HandBackend final : IDNSServiceBackend {
  struct Activity final : IDNSServiceActivity {
    DNSServiceRegistrationReplyErrorType updateText(const DNSTextStrings&, uint32_t) override {
      return kDNSServiceDiscoveryUnsupportedErr;
    }
  };
  // Borrowed, not owned. It is null until a resolution starts and holds only the latest one, so a
  // test can drive one resolution at a time.
  IDNSServiceReplies* replies = nullptr;
  std::unique_ptr<IDNSServiceActivity> startRegistration(const DNSServiceRegistrationRequest&,
                                                         IDNSServiceReplies&) override {
    return nullptr;
  }
  std::unique_ptr<IDNSServiceActivity> startBrowse(const std::string&, const std::string&,
                                                   IDNSServiceReplies&) override {
    return nullptr;
  }
  std::unique_ptr<IDNSServiceActivity> startResolve(const std::string&, const std::string&,
                                                    const std::string&, IDNSServiceReplies& r) override {
    replies = &r;
    return std::make_unique<Activity>();
  }
};

// Builds a loopback address from a host-order port. Port and address are converted to network
// order, as the socket structures require.
sockaddr_in ipv4(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

TEST(DNSServiceDiscovery, AResolutionBurstWaitsForFindsStillResolvingButNotForever) {
  auto backend = std::make_shared<HandBackend>();
  DNSServiceDiscoverySetBackend(backend);
  // The backend is global to the process, and a failed ASSERT returns early from the test. The
  // destructor resets it on every way out, so later tests don't get this backend.
  struct Reset {
    ~Reset() { DNSServiceDiscoverySetBackend(nullptr); }
  } reset;
  Resolve resolve;
  dns_service_discovery_ref ref =
      DNSServiceResolverResolve("R", "_tsk._tcp.", "", Resolve::reply, &resolve);
  ASSERT_TRUE(ref && backend->replies);
  // A find is identified by interface index and address family, so these two are separate finds on
  // interface 1.
  const DNSServiceFindKey v4{1, AF_INET}, v6{1, AF_INET6};
  sockaddr_in a4 = ipv4(7000);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(7000);
  a6.sin6_addr = in6addr_loopback;

  // Both finds are announced before either resolves. IPv6 then finishes first, and its result must
  // be held back while IPv4 is outstanding.
  backend->replies->resolvePending(v4);
  backend->replies->resolvePending(v6);
  backend->replies->resolveFound(v6, reinterpret_cast<sockaddr*>(&a6), {"t"});
  CFakeDNSNetwork::pump();
  EXPECT_TRUE(resolve.replies.empty()) << "the IPv4 find is still resolving";
  backend->replies->resolveFound(v4, reinterpret_cast<sockaddr*>(&a4), {"t"});
  CFakeDNSNetwork::pump();
  ASSERT_EQ(resolve.replies.size(), 2u) << "one burst with both";
  // IPv4 comes first although it resolved last, so the burst doesn't follow the order of
  // resolution.
  EXPECT_EQ(resolve.replies[0].family, AF_INET);
  EXPECT_EQ(resolve.replies[0].flags, 1u);
  EXPECT_EQ(resolve.replies[1].flags, 0u);

  // A find that never resolves holds a burst back for a bounded time only.
  resolve.replies.clear();
  // This find on interface 2 is never completed, while the text change on IPv4 gives the resolver
  // something new to report.
  backend->replies->resolvePending({2, AF_INET});
  backend->replies->resolveText(v4, {"u"});
  CRunLoopRef loop = CRunLoop::current();
  // Waits in 10 ms steps for at most about 5 seconds and stops at the first replies, so the test
  // doesn't depend on the exact length of the hold.
  for (int i = 0; i < 500 && resolve.replies.empty(); ++i) loop->runFor(std::chrono::milliseconds(10));
  // The burst is again the whole resolved list, both IPv4 and IPv6, though only the IPv4 text
  // changed; the unresolved find is left out.
  ASSERT_EQ(resolve.replies.size(), 2u);
  EXPECT_EQ(resolve.replies[0].text, "u");
  DNSServiceDiscoveryDeallocate(ref);
}
