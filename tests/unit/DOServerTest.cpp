// The service server on its own: state, status bits and address, publishing on TCP ports and
// local names, keys and captures, and the advertisement it keeps up to date.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "DOService/Server/CDOServer.h"
#include "DOService/Service/CDOException.h"
#include "Ostrix/CInetAddress.h"
#include "Ostrix/CSocket.h"
#include "Ostrix/CUUID.h"
#include "Platform/CPlatformException.h"
#include "Platform/CReceivePort.h"
#include "support/DOServiceTestSupport.h"

namespace kavra {
namespace {

using ostrix::CSTR;
using test::CCaptureRecorder;
using test::CTestServer;
using test::thrown;
using test::thrownKind;

// A local name no other test process uses.
std::string uniqueLocalName(const char* what) {
  // The process id separates test processes and the counter separates calls within one. In process
  // 4711, a first call with "status" gives kavra-test-status-4711-0 and a second with "taken"
  // gives kavra-test-taken-4711-1, so even equal arguments never yield the same name twice.
  static std::atomic<int> counter{0};
  return std::string("kavra-test-") + what + "-" + std::to_string(getpid()) + "-" +
         std::to_string(counter++);
}

// Probes by trying to open a receive port on the number. CPlatformException is read as "taken"
// whatever its cause. The probe's reference ends with the try block, so a port found free is not
// held by this function afterwards.
bool portTaken(CReceivePort::EKind family, unsigned short port) {
  try {
    CReceivePortRef probe = family == CReceivePort::EKind::kTCPv4 ? CReceivePort::NewTCPv4(port)
                                                                   : CReceivePort::NewTCPv6(port);
    return false;
  } catch (const CPlatformException&) {
    return true;
  }
}

// False as soon as one family is free, so a false result does not prove that both are. Tests that
// need both free ask portTaken() for each family instead.
bool bothFamiliesTaken(unsigned short port) {
  return portTaken(CReceivePort::EKind::kTCPv4, port) &&
         portTaken(CReceivePort::EKind::kTCPv6, port);
}

// A null URL becomes "(null)", so a missing address fails a comparison with a readable text
// instead of being dereferenced.
std::string urlOf(const CURLRef& url) { return url ? url->getString()->getStringRef() : "(null)"; }

// Worked out at run time because the expected address of a server advertised beyond this machine
// depends on where the tests run.
std::string ourHost() {
  return ostrix::CInetAddress::ipNumberToString(ostrix::CSocket::getOurIPAddress())->getStringRef();
}

// The servers of these tests live on the test's own thread; none needs its run loop to run.
TEST(CDOServerTest, NewServerIsBusyUncapturedAndNamedByUUIDs) {
  CTestServer server("fresh", "");
  EXPECT_TRUE(server.busy());
  EXPECT_FALSE(server.captured());
  EXPECT_FALSE(server.published());
  EXPECT_EQ(server.serviceSingleUserID(), -1);
  EXPECT_FALSE(server.serviceSingleUserMode());
  EXPECT_TRUE(ostrix::CUUID::IsUUIDString(server.sessionID()));
  // 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(server.sessionID()->getLength(), 36);
  EXPECT_TRUE(ostrix::CUUID::IsUUIDString(server.uniqueID()));
  EXPECT_NE(server.uniqueID()->getStringRef(), server.sessionID()->getStringRef());
  EXPECT_TRUE(server.info().isNull());
  EXPECT_TRUE(server.currentActivity().isNull());
  EXPECT_TRUE(server.address().isNull());
  // Compares the whole word, not one bit, so no other status is set. The server is still busy
  // here, which shows that being busy adds no bit to status().
  EXPECT_EQ(server.status(), IDOService::kStatusLocal);
  server.setBusy(false);
  EXPECT_FALSE(server.busy());

  CTestServer named("named", "given-id");
  EXPECT_EQ(named.uniqueID()->getStringRef(), "given-id");
  // The session ID belongs to the server object: it differs between servers even where the unique
  // ID is chosen by the caller.
  EXPECT_NE(named.sessionID()->getStringRef(), server.sessionID()->getStringRef());

  // The constructor itself has to throw, so no half-built server is left to publish or destroy.
  EXPECT_THROW(CDOServer(nullptr, nullptr, CSTR("k"), CSTR("d"), nullptr, nullptr),
               ostrix::CNullPointerException);
}

// The local bit and the host in the address follow the advertiser's scope, not whether it is
// running at the moment. One scope variable is passed to the successive advertising() calls, so
// what an earlier call left in it matters to the later checks.
TEST(CDOServerTest, StatusBitsAndAddressFollowPublishingAndAdvertising) {
  // Local name, advertised with both scopes: the scope is cut to this machine.
  CTestServer mach(uniqueLocalName("status").c_str());
  mach.publishUsingMach();
  EXPECT_EQ(urlOf(mach.address()), "mach://" + mach.name()->getStringRef());
  mach.startAdvertising(IAdvertisement::kMulticastAdKind, IAdvertisement::kDefaultAdvertisementScope,
                        -1);
  EXPECT_EQ(mach.advertiser()->scope(), kAdScopeLocal);
  EXPECT_EQ(mach.status() & IDOService::kStatusLocal, IDOService::kStatusLocal);

  // TCP, advertised with both scopes: reachable from elsewhere, also after stopping.
  CTestServer tcp("status-tcp");
  const unsigned short port = tcp.publish(0, false);
  tcp.startAdvertising(IAdvertisement::kMulticastAdKind, IAdvertisement::kDefaultAdvertisementScope,
                       -1);
  unsigned long scope = 0;
  EXPECT_TRUE(tcp.advertising(&scope));
  EXPECT_EQ(scope, IAdvertisement::kDefaultAdvertisementScope);
  EXPECT_EQ(tcp.status() & IDOService::kStatusLocal, 0u);
  EXPECT_EQ(urlOf(tcp.address()), "tcp://" + ourHost() + ":" + std::to_string(port));
  tcp.stopAdvertising();
  // The return value says whether advertising is running, while the out parameter reports the
  // scope the stopped advertiser still has. That kept scope is why the local bit stays clear
  // below.
  EXPECT_FALSE(tcp.advertising(&scope));
  EXPECT_EQ(scope, IAdvertisement::kDefaultAdvertisementScope);
  EXPECT_EQ(tcp.status() & IDOService::kStatusLocal, 0u);

  // TCP, never advertised: local, and its address says so.
  CTestServer quiet("status-quiet");
  const unsigned short quietPort = quiet.publish(0, false);
  EXPECT_FALSE(quiet.advertising(&scope));
  // The variable still held the default scope from the server before, so 0 proves that
  // advertising() writes it even when the server has never advertised.
  EXPECT_EQ(scope, 0u);
  EXPECT_EQ(quiet.status(), IDOService::kStatusLocal);
  EXPECT_EQ(urlOf(quiet.address()), "tcp://127.0.0.1:" + std::to_string(quietPort));

  // TCP, advertised on this machine only.
  CTestServer local("status-local");
  local.publish(0, false);
  local.startAdvertising(IAdvertisement::kMulticastAdKind, kAdScopeLocal, -1);
  EXPECT_EQ(local.status() & IDOService::kStatusLocal, IDOService::kStatusLocal);

  // Unpublished again: no address, local, and the advertiser no longer counts.
  tcp.unpublish();
  // The advertiser was stopped earlier but still counted through its scope. Unpublishing ends
  // that: the scope drops to 0 and the local bit comes back.
  EXPECT_TRUE(tcp.address().isNull());
  EXPECT_FALSE(tcp.advertising(&scope));
  EXPECT_EQ(scope, 0u);
  EXPECT_EQ(tcp.status(), IDOService::kStatusLocal);
}

// Port 0 asks the system for a number, so the search flag must make no difference to the outcome.
// The port returned has to be the same on IPv4 and IPv6, since clients are given a single number.
TEST(CDOServerTest, PublishOnPortZeroLetsTheSystemChooseWithOrWithoutSearch) {
  for (bool search : {false, true}) {
    SCOPED_TRACE(search ? "searchFreePort" : "no search");
    CTestServer server("port-zero");
    const unsigned short port = server.publish(0, search);
    EXPECT_NE(port, 0);
    EXPECT_EQ(server.tcpPort(), port);
    EXPECT_TRUE(server.published());
    EXPECT_EQ(server.publishMode(), CDOServer::kPublishedUsingTCP);
    EXPECT_TRUE(bothFamiliesTaken(port));
    server.unpublish();
    // Each family is probed alone: a check that not both are taken would still pass with one of
    // them left open.
    EXPECT_FALSE(portTaken(CReceivePort::EKind::kTCPv4, port));
    EXPECT_FALSE(portTaken(CReceivePort::EKind::kTCPv6, port));
  }
}

// A server needs one number on both families, so a port blocked on either counts as taken. Both
// servers are still alive at the last check, so a port left open by the failed attempt of either
// one would be seen there.
TEST(CDOServerTest, PublishWithSearchMovesPastAPortTakenOnEitherFamily) {
  for (CReceivePort::EKind family : {CReceivePort::EKind::kTCPv4, CReceivePort::EKind::kTCPv6}) {
    const bool ipv4Taken = family == CReceivePort::EKind::kTCPv4;
    SCOPED_TRACE(ipv4Taken ? "taken on IPv4" : "taken on IPv6");
    // Port 0 gives the blocker a number that is free at the moment, so the test relies on no fixed
    // port. The blocker has to live to the end of the loop body, or the number would become free
    // under the servers.
    CReceivePortRef blocker = ipv4Taken ? CReceivePort::NewTCPv4(0) : CReceivePort::NewTCPv6(0);
    const unsigned short taken = blocker->port();

    CTestServer strict("port-strict");
    EXPECT_EQ(thrownKind([&] { strict.publish(taken, false); }), kDONoReceivePort.kind);
    EXPECT_FALSE(strict.published());

    CTestServer searching("port-search");
    // With 50000 blocked, for example, the call must succeed on some other number. Which one is
    // left open: the test asks only that it differs and is held on both families.
    const unsigned short port = searching.publish(taken, true);
    EXPECT_NE(port, taken);
    EXPECT_TRUE(bothFamiliesTaken(port));
    // The attempt on the taken port left nothing open on the other family.
    EXPECT_FALSE(portTaken(ipv4Taken ? CReceivePort::EKind::kTCPv6 : CReceivePort::EKind::kTCPv4,
                           taken));
  }
}

// One server is taken from unpublished to published to advertising, and each refusal is checked in
// the state that causes it. The order of the calls is therefore part of the test.
TEST(CDOServerTest, PublishingFailuresHaveTheirKinds) {
  CTestServer server("publish-errors");
  EXPECT_EQ(thrownKind([&] { server.unpublish(); }), kDOServerNotPublished.kind);
  EXPECT_EQ(thrownKind([&] { server.startAdvertising(IAdvertisement::kMulticastAdKind, 3, -1); }),
            kDOServerNotPublished.kind);
  // Advertising is what this call looks at: an unpublished server reports that it is not
  // advertising, not that it is not published.
  EXPECT_EQ(thrownKind([&] { server.stopAdvertising(); }), kDOServerNotAdvertising.kind);
  server.publish(0, false);
  EXPECT_EQ(thrownKind([&] { server.publish(0, false); }), kDOServerAlreadyPublished.kind);
  // A server is published in one way at a time. One that holds a TCP port cannot take a local name
  // as well until it is unpublished.
  EXPECT_EQ(thrownKind([&] { server.publishUsingMach(); }), kDOServerAlreadyPublished.kind);
  server.startAdvertising(IAdvertisement::kMulticastAdKind, 3, -1);
  EXPECT_EQ(thrownKind([&] { server.startAdvertising(IAdvertisement::kMulticastAdKind, 3, -1); }),
            kDOServerAlreadyAdvertising.kind);

  // A local name is held by one server at a time, and must be one the name space can hold.
  const std::string name = uniqueLocalName("taken");
  CTestServer first(name.c_str());
  first.publishUsingMach();
  CTestServer second(name.c_str());
  EXPECT_EQ(thrownKind([&] { second.publishUsingMach(); }), kDOCouldNotPublishServer.kind);
  EXPECT_FALSE(second.published());
  first.unpublish();
  // The same object that was refused now succeeds, so a failed attempt leaves a server fit for
  // another try, and unpublishing releases the name at once.
  second.publishUsingMach();
  EXPECT_EQ(second.publishMode(), CDOServer::kPublishedUsingMach);
  CTestServer nameless("");
  EXPECT_EQ(thrownKind([&] { nameless.publishUsingMach(); }), kDOCouldNotPublishServer.kind);

  EXPECT_THROW(server.setTimeouts(0, 5), ostrix::CParamException);
}

TEST(CDOServerTest, CaptureReusesItsKeyAndAnnouncesOnlyUntimedCaptures) {
  // Declared before the server, which is given its address: locals are destroyed in reverse order,
  // so the listener outlives the server, which is still captured at the end.
  CCaptureRecorder listener;
  CTestServer server("capture", "capture-id", &listener);
  const std::string id = "capture-id";

  // No key is passed and none was used before, so the server makes one up, in the form of a UUID.
  const std::string generated = server.capture(0, nullptr)->getStringRef();
  EXPECT_TRUE(ostrix::CUUID::IsUUIDString(CSTR(generated)));
  EXPECT_TRUE(server.captured());
  EXPECT_EQ(server.status() & IDOService::kStatusCaptured, IDOService::kStatusCaptured);
  // Capturing again while captured is allowed. It hands back the same key and is announced a
  // second time, hence the two equal lines at the head of the expected list.
  EXPECT_EQ(server.capture(0, CSTR(""))->getStringRef(), generated);
  // A timed capture replaces the announced untimed one.
  EXPECT_EQ(server.capture(30, nullptr)->getStringRef(), generated);
  server.uncapture();
  EXPECT_FALSE(server.captured());
  server.uncapture();  // not captured: nothing
  EXPECT_EQ(server.capture(0, nullptr)->getStringRef(), generated);
  server.uncapture();
  // A key given by the caller takes the place of the remembered one, so later captures without a
  // key get "mine" and no longer the generated key.
  EXPECT_EQ(server.capture(0, CSTR("mine"))->getStringRef(), "mine");
  server.uncapture();
  EXPECT_EQ(server.capture(0, CSTR(""))->getStringRef(), "mine");

  // The first "uncaptured" comes from the timed capture, which ends the announced one without a
  // "captured" of its own. The second comes from the uncapture() after it. The uncapture() on a
  // free server adds nothing, and the list ends with "captured" because the last capture is still
  // in force.
  const std::vector<std::string> expected = {
      "captured " + id + " " + generated,
      "captured " + id + " " + generated,
      "uncaptured " + id,
      "uncaptured " + id,
      "captured " + id + " " + generated,
      "uncaptured " + id,
      "captured " + id + " mine",
      "uncaptured " + id,
      "captured " + id + " mine",
  };
  EXPECT_EQ(listener.events(), expected);
}

// One row of the table: the keys the server is set up with, the key presented to it and the
// outcome.
struct AuthenticationCase {
  const char* accessKey;   // null: none
  const char* captureKey;  // null: not captured
  // Null is a case of its own here: a caller that presents no key.
  const char* key;
  ostrix::CException::ExceptionKind expected;  // 0: accepted
};

// While captured, the capture key alone decides; otherwise the access key does, and with neither
// set whatever is presented passes. An access key still shows in the error: presenting "other" to
// a server captured with "grab" gives kDOCaptureKeyMismatch, while "open" to one that also has the
// access key "open" gives kDOCaptureKeyMismatchProtected.
TEST(CDOServerTest, AuthenticationChecksTheKeyInForce) {
  const AuthenticationCase cases[] = {
      {nullptr, nullptr, nullptr, 0},
      {nullptr, nullptr, "anything", 0},
      {"open", nullptr, "open", 0},
      {"open", nullptr, "Open", kDOAccessKeyMismatch.kind},
      {"open", nullptr, "", kDOAccessKeyMismatch.kind},
      {"open", nullptr, nullptr, kDOAccessKeyMismatch.kind},
      {nullptr, "grab", "grab", 0},
      {nullptr, "grab", "other", kDOCaptureKeyMismatch.kind},
      {nullptr, "grab", nullptr, kDOCaptureKeyMismatch.kind},
      // While captured the access key alone is not enough.
      {"open", "grab", "open", kDOCaptureKeyMismatchProtected.kind},
      {"open", "grab", "grab", 0},
      {"open", "grab", nullptr, kDOCaptureKeyMismatchProtected.kind},
  };
  for (const AuthenticationCase& c : cases) {
    SCOPED_TRACE(std::string(c.accessKey ? c.accessKey : "-") + "/" +
                 (c.captureKey ? c.captureKey : "-") + "/" + (c.key ? c.key : "null"));
    // A new server for each row, since access key and capture would otherwise carry over into the
    // next.
    CTestServer server("auth");
    server.setAccessKey(nullptr, CSTR(c.accessKey));
    // Time 0 makes an untimed capture, which cannot run out before the key is checked.
    if (c.captureKey) server.capture(0, CSTR(c.captureKey));
    // thrownKind() yields 0 when nothing is thrown, so accepted and refused rows share one
    // comparison.
    EXPECT_EQ(thrownKind([&] { server.authenticate(CSTR(c.key)); }), c.expected);
  }
}

TEST(CDOServerTest, AccessKeysSetAndRemoveProtection) {
  CTestServer server("keys");
  // setAccessKey() moves these two bits together; overrideAccessKey() can set them apart, which
  // the end of the test uses.
  const unsigned long keyBits = IDOService::kStatusProtected | IDOService::kStatusKeyConfigured;
  server.setAccessKey(nullptr, CSTR("k1"));
  EXPECT_EQ(server.status() & keyBits, keyBits);
  // A wrong old key changes nothing.
  EXPECT_EQ(thrownKind([&] { server.setAccessKey(CSTR("wrong"), CSTR("k2")); }),
            kDOAccessKeyMismatch.kind);
  // A bare call is a check too: if the key were refused, the exception would leave the test body
  // and fail the test.
  server.authenticate(CSTR("k1"));
  server.setAccessKey(CSTR("k1"), CSTR("k2"));
  EXPECT_EQ(thrownKind([&] { server.authenticate(CSTR("k1")); }), kDOAccessKeyMismatch.kind);
  server.setAccessKey(CSTR("k2"), CSTR(""));
  EXPECT_EQ(server.status() & keyBits, 0u);
  server.authenticate(CSTR("anything"));

  // Overriding sets the key in force and the flag as given, and authenticates nobody.
  server.overrideAccessKey(CSTR("o"), false);
  // A key is in force but the flag was given as false, so only the protected bit is set.
  EXPECT_EQ(server.status() & keyBits, IDOService::kStatusProtected);
  server.authenticate(CSTR("o"));
  server.overrideAccessKey(nullptr, true);
  // The reverse case: flag without key. The server counts as configured yet lets in a caller with
  // no key, so protection depends on the key in force and not on the flag.
  EXPECT_EQ(server.status() & keyBits, IDOService::kStatusKeyConfigured);
  server.authenticate(nullptr);
}

TEST(CDOServerTest, AdvertisementIsRefreshedByEveryOperationThatChangesIt) {
  CTestServer server("advertised", "ad-id");
  server.setBusy(false);
  const unsigned short port = server.publish(0, false);
  server.startAdvertising(IAdvertisement::kMulticastAdKind, IAdvertisement::kDefaultAdvertisementScope,
                          -1);
  // This reference is kept for most of the test. Later checks through it show that stopping and
  // starting again work on the same object and do not make a new one.
  auto advertiser = server.advertiser();
  ASSERT_TRUE(advertiser);
  EXPECT_EQ(advertiser->kind(), IAdvertisement::kMulticastAdKind);
  EXPECT_TRUE(advertiser->advertising());
  // Looks the record up anew on each call, so a check sees the present record and not one fetched
  // before a refresh.
  auto record = [&] { return advertiser->record("ad-id"); };
  ASSERT_TRUE(record());
  EXPECT_EQ(record()->serviceName()->getStringRef(), "advertised");
  EXPECT_EQ(record()->serviceKind()->getStringRef(), "test.kind");
  EXPECT_EQ(record()->serviceDescription()->getStringRef(), "a service of the tests");
  EXPECT_EQ(record()->serviceSessionID()->getStringRef(), server.sessionID()->getStringRef());
  // Advertised beyond this machine, without a key and not captured: no bit is left to set.
  EXPECT_EQ(record()->serviceStatus(), 0u);
  EXPECT_EQ(urlOf(record()->serviceAddress()), "tcp://" + ourHost() + ":" + std::to_string(port));

  int replacements = advertiser->replacements();
  // Compares the count with the last one seen and then moves the mark, so each use covers just the
  // operations since the previous use. With the mark at 1, setName() must bring the count to 2 or
  // more, and setAccessKey() must then exceed that. More than one replacement per operation is
  // accepted.
  auto expectRefreshed = [&](const char* operation) {
    SCOPED_TRACE(operation);
    EXPECT_GT(advertiser->replacements(), replacements);
    replacements = advertiser->replacements();
  };
  server.setName(CSTR("renamed"));
  expectRefreshed("setName");
  EXPECT_EQ(record()->serviceName()->getStringRef(), "renamed");
  server.setAccessKey(nullptr, CSTR("key"));
  expectRefreshed("setAccessKey");
  EXPECT_EQ(record()->serviceStatus(),
            IDOService::kStatusProtected | IDOService::kStatusKeyConfigured);
  server.setServiceSingleUserMode(true);
  expectRefreshed("setServiceSingleUserMode");
  EXPECT_TRUE(record()->serviceSingleUserMode());
  server.setServiceSingleUserID(501);
  expectRefreshed("setServiceSingleUserID");
  EXPECT_EQ(record()->serviceSingleUserID(), 501);
  server.capture(0, nullptr);
  expectRefreshed("capture");
  EXPECT_EQ(record()->serviceStatus() & IDOService::kStatusCaptured, IDOService::kStatusCaptured);
  server.uncapture();
  expectRefreshed("uncapture");
  EXPECT_EQ(record()->serviceStatus() & IDOService::kStatusCaptured, 0u);
  // Not shown in the record: no refresh.
  server.setCurrentActivity(nullptr);
  server.overrideAccessKey(nullptr, false);
  // The mark was last moved after uncapture(), so equality means that neither of the two calls
  // replaced the record.
  EXPECT_EQ(advertiser->replacements(), replacements);

  // Stopping keeps advertiser and record; starting again with the same kind reuses them, and a
  // negative repeat ratio keeps the advertiser's.
  advertiser->setRepeatRatio(5);
  server.stopAdvertising();
  EXPECT_FALSE(advertiser->advertising());
  EXPECT_TRUE(record());
  server.startAdvertising(IAdvertisement::kMulticastAdKind, kAdScopeLocal, -1);
  expectRefreshed("startAdvertising");
  EXPECT_EQ(server.advertisers().size(), 1u);
  EXPECT_EQ(advertiser->repeatRatio(), 5);
  EXPECT_EQ(advertiser->scope(), kAdScopeLocal);
  // Its status now shows the local scope, and so does its address.
  EXPECT_EQ(record()->serviceStatus() & IDOService::kStatusLocal, IDOService::kStatusLocal);
  EXPECT_EQ(urlOf(record()->serviceAddress()), "tcp://127.0.0.1:" + std::to_string(port));
  server.stopAdvertising();
  server.startAdvertising(IAdvertisement::kMulticastAdKind, 3, 0);
  // Zero is a ratio in its own right and replaces the 5; only a negative value means "keep".
  EXPECT_EQ(advertiser->repeatRatio(), 0);
  // Another kind replaces the advertiser.
  server.stopAdvertising();
  server.startAdvertising(IAdvertisement::kQuorlisAdKind, 3, -1);
  // The count rises from 1 to 2 because a new advertiser was made. The reference taken at the
  // start no longer points to the current one, so the checks below ask the server again.
  EXPECT_EQ(server.advertisers().size(), 2u);
  EXPECT_EQ(server.advertiser()->kind(), IAdvertisement::kQuorlisAdKind);
  EXPECT_TRUE(server.advertiser()->record("ad-id"));

  // Publishing again refreshes the record with the new address.
  auto latest = server.advertiser();
  // Taken before unpublishing, so the comparison spans both calls. publish() alone must put the
  // record back, without a new startAdvertising().
  const int before = latest->replacements();
  server.unpublish();
  const unsigned short again = server.publish(0, false);
  EXPECT_GT(latest->replacements(), before);
  EXPECT_EQ(urlOf(latest->record("ad-id")->serviceAddress()),
            "tcp://" + ourHost() + ":" + std::to_string(again));
}

TEST(CDOServerTest, DestructionStopsAdvertisingAndFreesThePorts) {
  unsigned short port = 0;
  // Held outside the inner block so that the advertiser outlives the server and its state can
  // still be read after the destructor has run.
  ostrix::TSharedRef<test::CMemoryAdvertiser> advertiser;
  {
    CTestServer server("short-lived");
    port = server.publish(0, false);
    server.startAdvertising(IAdvertisement::kMulticastAdKind, 3, -1);
    // Leaves a timed capture pending, so destruction is tested with a time limit still running as
    // well as with ports and advertiser in use.
    server.capture(30, nullptr);
    advertiser = server.advertiser();
  }
  EXPECT_FALSE(advertiser->advertising());
  EXPECT_FALSE(portTaken(CReceivePort::EKind::kTCPv4, port));
  EXPECT_FALSE(portTaken(CReceivePort::EKind::kTCPv6, port));
}

// Unlike stopAdvertising(), which keeps the record, unpublish() both stops the advertiser and
// removes the record.
TEST(CDOServerTest, UnpublishingWithdrawsTheAdvertisementAndAdvertisingStartsAgainLater) {
  CTestServer server("withdrawn", "withdrawn-id");
  server.publish(0, false);
  server.startAdvertising(IAdvertisement::kMulticastAdKind, 3, -1);
  auto advertiser = server.advertiser();
  ASSERT_TRUE(advertiser->record("withdrawn-id"));
  server.unpublish();
  // No record with an address that leads nowhere stays on the network.
  EXPECT_FALSE(advertiser->advertising());
  EXPECT_FALSE(advertiser->record("withdrawn-id"));
  // unpublish() has already ended the advertising, so a caller that stops it afterwards gets an
  // error and has to allow for that order.
  EXPECT_EQ(thrownKind([&] { server.stopAdvertising(); }), kDOServerNotAdvertising.kind);
  EXPECT_EQ(thrownKind([&] { server.startAdvertising(IAdvertisement::kMulticastAdKind, 3, -1); }),
            kDOServerNotPublished.kind);
  const unsigned short port = server.publish(0, false);
  // This call is accepted and not refused as already advertising, so publishing again did not set
  // the advertiser running by itself. The checks below use the old reference: the same advertiser
  // is taken up again.
  server.startAdvertising(IAdvertisement::kMulticastAdKind, 3, -1);
  EXPECT_TRUE(advertiser->advertising());
  ASSERT_TRUE(advertiser->record("withdrawn-id"));
  EXPECT_EQ(urlOf(advertiser->record("withdrawn-id")->serviceAddress()),
            "tcp://" + ourHost() + ":" + std::to_string(port));
  server.stopAdvertising();
  EXPECT_FALSE(advertiser->advertising());
}

TEST(CDOServerTest, AnAdvertisementThatCannotBeRefreshedFailsNoOperationThatTookEffect) {
  CTestServer server("refused", "refused-id");
  server.publish(0, false);
  server.startAdvertising(IAdvertisement::kMulticastAdKind, 3, -1);
  // Set only after advertising has begun, because the first record has to go through. From here on
  // the server's attempts to replace it fail.
  server.advertiser()->failReplacements = true;
  ::testing::internal::CaptureStderr();
  // A capture without a key hands out the key it generated: the only way in from now on.
  const ostrix::CStringRef key = server.capture(0, nullptr);
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->isEmpty());
  EXPECT_TRUE(server.captured());
  // If the failed refresh escaped from capture(), the caller would never receive the key while the
  // server stayed captured. The returned key must therefore work.
  EXPECT_EQ(thrownKind([&] { server.authenticate(key); }), 0);
  server.uncapture();
  EXPECT_FALSE(server.captured());
  server.setName(CSTR("renamed"));
  EXPECT_EQ(server.name()->getStringRef(), "renamed");
  server.setAccessKey(nullptr, CSTR("key"));
  EXPECT_EQ(thrownKind([&] { server.authenticate(CSTR("key")); }), 0);
  server.unpublish();
  // The new port is open before the record is refreshed, so the failure must not undo the
  // publishing or hide the port number from the caller.
  const unsigned short port = server.publish(0, false);
  EXPECT_TRUE(server.published());
  EXPECT_NE(port, 0);
  // Ends the capture of stderr and returns its text, so it has to follow all the operations whose
  // messages are looked for.
  const std::string console = ::testing::internal::GetCapturedStderr();
  for (const char* operation : {"capture", "setName", "setAccessKey", "publish"})
    EXPECT_NE(console.find(std::string("CDOServer::") + operation +
                           ": the advertisement could not be refreshed: "),
              std::string::npos)
        << operation << " in: " << console;
  // Starting to advertise is the one operation whose point is the record: it fails.
  EXPECT_EQ(thrown([&] {
              // The server is published and not advertising at this point, so neither state check
              // can be what refuses the call: the exception comes from the record that could not
              // be placed.
              server.startAdvertising(IAdvertisement::kMulticastAdKind, 3, -1);
            }).type,
            ostrix::CException::kParamException);
}

}  // namespace
}  // namespace kavra
