// Client discovery: listening states, reuse of the receiver, the listing of received records as
// display name -> server, and the display names. The receiver is the receiver base fed by hand
// (no transport, no network).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Advertising/CAdReceiver.h"
#include "DOService/Client/CDOClient.h"
#include "DOService/Client/CDOGenericClient.h"
#include "DOService/Service/CDOException.h"
#include "DOService/Service/PDOService.h"
#include "Ostrix/CException.h"
#include "support/DOServiceTestSupport.h"
#include "support/TestRecords.h"
#include "support/CHandFedReceiver.h"

namespace kavra {
namespace {

using ostrix::CSTR;
using ostrix::CStringRef;
using test::thrown;

// A receiver that a test feeds: records go through the base's filters as a transport's do.
using CFedReceiver = test::CHandFedReceiver;
using CFedReceiverRef = ostrix::TSharedRef<CFedReceiver>;

// A client whose receivers are CFedReceivers; it keeps every one it made.
class CTestClient : public CDOClient {
 public:
  // A null kind is passed on through CSTR, which is how AClientWithoutAKindCannotListen gets a
  // client with nothing to tune its receiver to.
  explicit CTestClient(const char* kind) : CDOClient(PDOService::protocol(), CSTR(kind)) {}

  // Each reference is shared with the client, so a test can still ask a receiver whether it is
  // receiving after the client has replaced it or has been destroyed. The size also counts how
  // often the client asked for a new receiver.
  std::vector<CFedReceiverRef> made;
  // Runs parallel to `made`: kinds[i] is the kind that made[i] was requested for. A reused
  // receiver adds an entry to neither.
  std::vector<IAdvertisement::AdvertisementKind> kinds;

  // Needs a startListening() that got as far as making a receiver; on an empty vector back() is
  // undefined.
  CFedReceiver& current() { return *made.back(); }

 protected:
  IAdReceiverRef newReceiver(IAdvertisement::AdvertisementKind kind, unsigned long scope,
                             double updateFrequency, double agingThreshold) override {
    // The receiver takes the aging threshold before the update frequency, the reverse of this
    // function's parameters. Both are doubles, so a swap would compile without a word.
    made.emplace_back(new CFedReceiver(scope, agingThreshold, updateFrequency));
    kinds.push_back(kind);
    return made.back();
  }
};

constexpr auto kMulticast = IAdvertisement::kMulticastAdKind;

// The record's name is derived from the ID, so ID "C" gives "server C". Kind and host may be null,
// which the display name cases use for records that lack those texts.
CAdvertisementRef makeAd(const char* id, const char* url, const char* kind = "render job",
                         const char* host = "studio1.local") {
  const std::string name = std::string("server ") + id;
  return test::makeRecord(id, {.name = name.c_str(), .kind = kind, .url = url, .host = host});
}

std::vector<std::string> namesOf(const DOServerMap& servers) {
  std::vector<std::string> names;
  for (const auto& [name, info] : servers) names.push_back(name->getStringRef());
  return names;
}

TEST(CDOClientDiscovery, ListeningStatesAreChecked) {
  CTestClient client("render job");
  EXPECT_FALSE(client.listening());
  DOServerMap servers;
  // Both calls are refused on a client that was never started, and again further down on one that
  // was started and stopped. The stopped state is thus no different from the first one to a
  // caller.
  EXPECT_EQ(thrown([&] { client.listen(servers); }).kind, kDOClientNotListening.kind);
  EXPECT_EQ(thrown([&] { client.stopListening(); }).kind, kDOClientNotListening.kind);

  client.startListening(kMulticast, 3, 5.0, 30.0);
  EXPECT_TRUE(client.listening());
  EXPECT_TRUE(client.isListening());
  const auto again = thrown([&] { client.startListening(kMulticast, 3, 5.0, 30.0); });
  EXPECT_EQ(again.kind, kDOClientAlreadyListening.kind);
  EXPECT_EQ(again.message, "client already listening");

  client.stopListening();
  EXPECT_FALSE(client.listening());
  const auto twice = thrown([&] { client.stopListening(); });
  EXPECT_EQ(twice.kind, kDOClientNotListening.kind);
  EXPECT_EQ(twice.message, "client not listening");
  EXPECT_EQ(thrown([&] { client.listen(servers); }).kind, kDOClientNotListening.kind);
  EXPECT_EQ(client.made.size(), 1u) << "stopping keeps the receiver";
}

// One row holds the settings of the second start; the first start is the same for all rows:
// kMulticast, 5.0 and 30.0. `reused` tells whether the first receiver should serve again.
struct RestartCase {
  const char* name;
  IAdvertisement::AdvertisementKind kind;
  double updateFrequency, agingThreshold;
  bool reused;
};

TEST(CDOClientDiscovery, ARestartReusesTheReceiverOnlyForTheSameSettings) {
  const RestartCase cases[] = {
      {"same settings", kMulticast, 5.0, 30.0, true},
      {"another kind", IAdvertisement::kDNCAdKind, 5.0, 30.0, false},
      {"another update frequency", kMulticast, 5.5, 30.0, false},
      {"another aging threshold", kMulticast, 5.0, 31.0, false},
  };
  for (const RestartCase& c : cases) {
    SCOPED_TRACE(c.name);
    CTestClient client("render job");
    client.startListening(kMulticast, 3, 5.0, 30.0);
    // Held here so that the old receiver can still be asked about its state once the client has
    // put another in its place.
    CFedReceiverRef first = client.made.back();
    client.stopListening();

    // The scope passed now is used only by a new receiver.
    client.startListening(c.kind, kAdScopeNetwork, c.updateFrequency, c.agingThreshold);
    ASSERT_TRUE(client.listening());
    // One receiver made means the second start took the first again; two means it asked
    // newReceiver() once more. It must hold before current() is read, hence the ASSERT.
    ASSERT_EQ(client.made.size(), c.reused ? 1u : 2u);
    CFedReceiver& now = client.current();
    EXPECT_TRUE(now.receiving());
    // The first start passed scope 3 and the second kAdScopeNetwork. A reused receiver still
    // reports 3, so a changed scope alone neither makes a new receiver nor alters the old one.
    EXPECT_EQ(now.scope(), c.reused ? 3u : kAdScopeNetwork);
    EXPECT_EQ(client.kinds.back(), c.reused ? kMulticast : c.kind);
    if (!c.reused) {
      EXPECT_FALSE(first->receiving());
    }

    // Whichever receiver it is, it takes in the client's kind and nothing else.
    now.receiveAdvertisement(makeAd("1", "tcp://198.51.100.7:7000"));
    now.receiveAdvertisement(makeAd("2", "tcp://198.51.100.8:7000", "other kind"));
    DOServerMap servers;
    client.listen(servers);
    EXPECT_EQ(namesOf(servers),
              std::vector<std::string>{"tcp://render%20job.studio1.local:7000"});
  }
}

TEST(CDOClientDiscovery, ListingNamesEachServerOnceAndKeepsWhatTheMapHolds) {
  CTestClient client("render job");
  client.startListening(kMulticast, 3, 5.0, 30.0);
  DOServerMap untouched;
  // An entry under a key that no server can produce here, to show that a listing without servers
  // neither clears the map nor touches what it holds.
  untouched[CSTR("mine")].name = CSTR("the caller's own");
  client.listen(untouched);
  ASSERT_EQ(untouched.size(), 1u) << "no servers: the map is left as it was";
  EXPECT_EQ(untouched.at(CSTR("mine")).name->getStringRef(), "the caller's own");
  DOServerMap servers;
  client.listen(servers);
  EXPECT_TRUE(servers.empty());

  // The one record with all the optional service fields filled in, so that the copying of each
  // into CDOServerInfo can be checked below.
  CAdvertisementRef tcp = makeAd("C", "tcp://198.51.100.7:7000");
  tcp->setServiceSessionID(CSTR("session C"));
  tcp->setServiceData(CSTR("ready for work"));
  tcp->setServiceSingleUserMode(true);
  tcp->setServiceSingleUserID(501);
  client.current().receiveAdvertisement(tcp);
  // Two local-name servers of the kind on one machine have one display name; the smaller ID
  // is listed, whatever order they came in.
  client.current().receiveAdvertisement(makeAd("B", "mach://renderer-2"));
  client.current().receiveAdvertisement(makeAd("A", "mach://renderer-1"));

  // The display name of both local servers: the kind with its space escaped, and neither host nor
  // registered name. That is why renderer-1 and renderer-2 collide on it.
  const CStringRef held = CSTR("mach://render%20job");
  DOServerMap kept;
  CDOServerInfo mine;
  mine.name = CSTR("the caller's own");
  mine.address = CURL::New("mach://mine");
  // Occupies the key the local servers would get. The listing must then add just the TCP server,
  // giving 2 entries, and leave this one alone.
  kept[held] = mine;
  client.listen(kept);
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.at(held).name->getStringRef(), "the caller's own");

  client.listen(servers);
  ASSERT_EQ(namesOf(servers), (std::vector<std::string>{"mach://render%20job",
                                                         "tcp://render%20job.studio1.local:7000"}));
  const CDOServerInfo& local = servers.at(held);
  // B was received before A, so taking the first arrival would list "B" here. The address below
  // must come from the same record as the ID.
  EXPECT_EQ(local.uniqueID->getStringRef(), "A");
  EXPECT_EQ(local.address->getString()->getStringRef(), "mach://renderer-1");

  const CDOServerInfo& remote = servers.at(CSTR("tcp://render%20job.studio1.local:7000"));
  EXPECT_EQ(remote.name->getStringRef(), "server C");
  EXPECT_EQ(remote.address->getString()->getStringRef(), "tcp://198.51.100.7:7000");
  EXPECT_EQ(remote.uniqueID->getStringRef(), "C");
  EXPECT_EQ(remote.sessionID->getStringRef(), "session C");
  EXPECT_EQ(remote.data->getStringRef(), "ready for work");
  EXPECT_TRUE(remote.singleUserMode);
  EXPECT_EQ(remote.singleUserID, 501);

  // The map is never cleared: a second listing adds nothing new.
  client.listen(servers);
  EXPECT_EQ(servers.size(), 2u);
}

TEST(CDOClientDiscovery, AClientWithoutAKindCannotListen) {
  CTestClient client(nullptr);
  // The second attempt matters: the first leaves a receiver behind that was made but never tuned,
  // with the very settings asked for again. Reusing it would skip the check of the kind and start
  // a receiver that filters nothing.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto failure = thrown([&] { client.startListening(kMulticast, 3, 5.0, 30.0); });
    EXPECT_EQ(failure.type, ostrix::CException::kParamException);
    EXPECT_EQ(failure.message, "received empty string for serviceKind");
    EXPECT_FALSE(client.listening());
  }
  EXPECT_EQ(client.made.size(), 2u) << "an untuned receiver is never started on a retry";
}

TEST(CDOClientDiscovery, AKindWithoutAReceiverIsNamed) {
  CDOGenericClientRef client = CDOGenericClient::New(CSTR("render job"));
  const auto failure = thrown([&] {
    // The cast makes a kind outside the named ones, to reach the branch where the generic client
    // has no receiver to offer. The number must appear in the message.
    client->startListening(static_cast<IAdvertisement::AdvertisementKind>(9), 3, 5.0, 30.0);
  });
  EXPECT_EQ(failure.type, ostrix::CException::kParamException);
  EXPECT_EQ(failure.message, "no receiver for advertisement kind 9");
  EXPECT_FALSE(client->listening());
}

TEST(CDOClientDiscovery, DestroyingTheClientStopsItsReceiver) {
  CFedReceiverRef receiver;
  {
    // The inner scope ends the client's life while `receiver` outside keeps the receiver alive, so
    // its state can be read after the destructor has run.
    CTestClient client("render job");
    client.startListening(kMulticast, 3, 5.0, 30.0);
    receiver = client.made.back();
    ASSERT_TRUE(receiver->receiving());
  }
  EXPECT_FALSE(receiver->receiving());
}

// A row gives the record's address, kind and host, where null means the record lacks that text,
// and the display name to expect from them.
struct NameCase {
  const char* url;
  const char* kind;
  const char* host;
  const char* expected;
};

TEST(CDOClientDiscovery, DisplayNamesAreEscapedForURLs) {
  const NameCase cases[] = {
      {"tcp://10.0.0.5:7000", "render job", "studio1.local", "tcp://render%20job.studio1.local:7000"},
      // Over a local name the registered name is not part of it.
      {"mach://render-2", "render job", "studio1.local", "mach://render%20job"},
      // One escape per UTF-8 byte; what may stand in a URL stays.
      {"tcp://10.0.0.5:80", "rendu \xC3\xA9t\xC3\xA9", "h", "tcp://rendu%20%C3%A9t%C3%A9.h:80"},
      {"tcp://10.0.0.5:80", "a%b#c\"d<e>", "h", "tcp://a%25b%23c%22d%3Ce%3E.h:80"},
      {"tcp://10.0.0.5:80", "k-_.!~*'();/?:@&=+$,", "h", "tcp://k-_.!~*'();/?:@&=+$,.h:80"},
      // A record without a kind or a host text lists that text as empty.
      {"tcp://10.0.0.5:7000", nullptr, "studio1.local", "tcp://.studio1.local:7000"},
      {"tcp://10.0.0.5:7000", "render", nullptr, "tcp://render.:7000"},
      {"mach://r", nullptr, nullptr, "mach://"},
      {"tcp://10.0.0.5", "render", "h", "tcp://render.h:0"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.expected);
    const IAdvertisementRef ad = makeAd("1", c.url, c.kind, c.host);
    EXPECT_EQ(CDOClient::generateUniqueName(ad)->getStringRef(), c.expected);
  }
  // A record whose address does not parse has no display name: generateUniqueName() throws and
  // quotes the address, where it could have returned an empty text.
  const auto bad = thrown([] { CDOClient::generateUniqueName(makeAd("1", "no url")); });
  EXPECT_EQ(bad.type, ostrix::CException::kParamException);
  EXPECT_EQ(bad.message, "service address url cannot be decomposed (bad url format) = 'no url'");
}

}  // namespace
}  // namespace kavra
