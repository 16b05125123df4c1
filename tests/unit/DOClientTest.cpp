// The service client: every operation against a real server on loopback (TCP over IPv4 and
// IPv6, local names), the checks, server errors coming back, the status probes, timed captures;
// and the scope of IPv6 connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "DOService/CDOServiceStatus.h"
#include "DOService/Client/CDOGenericClient.h"
#include "DOService/Client/CIPv6Scope.h"
#include "DOService/Service/CDOException.h"
#include "DOService/Service/PDOService.h"
#include "Platform/CConnection.h"
#include "Platform/IRemoteObject.h"
#include "Ostrix/CException.h"
#include "support/DOServiceTestSupport.h"

namespace kavra {
namespace {

// Two interfaces beside the loopback: eth1 (index 3) with a link-local and a global address,
// eth0 (index 2) with a link-local address; a link-local address on index 5 failed duplicate
// detection.
const char* const kInterfaceTable =
    "00000000000000000000000000000001 01 80 10 80       lo\n"
    "fd006b76000000000000000000000002 03 40 00 80     eth1\n"
    "fe800000000000000000000000000009 05 40 20 88     bad0\n"
    "fe80000000000000b0c4d5fffe000003 03 40 20 80     eth1\n"
    "fe80000000000000b0c4d5fffe000002 02 40 20 80     eth0\n";

// `address` is the expected text without its zone, and `scopeID` the expected interface index. On
// failure the address is still filled in and the index is 0.
struct ScopeCase {
  const char* text;
  const char* table;
  bool ok;
  const char* address;
  std::uint32_t scopeID;
};

// In the table eth1 stands before eth0, yet a link-local address without a zone expects 2, so the
// index decides and not the order of the lines. "%7" expects 7 though no line has that index: a
// numeric zone is not looked up. FEBF is still within fe80::/10, while fec0 is just past it.
TEST(CIPv6ScopeTest, ChoosesTheScopeOfEachForm) {
  const ScopeCase cases[] = {
      // Addresses that are not link-local need no interface.
      {"fd00:6b76::1", kInterfaceTable, true, "fd00:6b76::1", 0},
      {"::1", kInterfaceTable, true, "::1", 0},
      {"fec0::1", kInterfaceTable, true, "fec0::1", 0},
      {"fe8::1", kInterfaceTable, true, "fe8::1", 0},
      // Link-local: the lowest-numbered usable interface other than the loopback.
      {"fe80::203:93ff:fe12:3456", kInterfaceTable, true, "fe80::203:93ff:fe12:3456", 2},
      {"FEBF::1", kInterfaceTable, true, "FEBF::1", 2},
      // An explicit zone wins, by name or by number.
      {"fe80::1%eth1", kInterfaceTable, true, "fe80::1", 3},
      {"fe80::1%7", kInterfaceTable, true, "fe80::1", 7},
      {"fd00::1%eth1", kInterfaceTable, true, "fd00::1", 3},
      // A zone that names no interface, or no interface to go out on.
      {"fe80::1%wlan9", kInterfaceTable, false, "fe80::1", 0},
      {"fe80::1%", kInterfaceTable, false, "fe80::1", 0},
      {"fe80::1", "00000000000000000000000000000001 01 80 10 80 lo\n", false, "fe80::1", 0},
      {"fe80::1", "", false, "fe80::1", 0},
  };
  for (const ScopeCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string address;
    // Starts at a value that no row expects, so a scopeFor() that returned without writing the
    // index would be noticed, in the failing rows too.
    std::uint32_t scopeID = 99;
    EXPECT_EQ(CIPv6Scope::scopeFor(c.text, c.table, address, scopeID), c.ok);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(scopeID, c.scopeID);
  }
}

// Dots turn into colons in a host that has no colon, up to the '%' of a zone: "fe80..1%eth0.100"
// keeps the dot in eth0.100. A host with a colon stays as it is, so an embedded IPv4 address
// survives. Nothing checks that the result is an address ("studio1:local"), and it is cut at 63
// characters.
TEST(CDOClientTest, ReadsTheIPv6FormsOfAHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"fe80.0.0.0.203.93ff.fe12.3456", "fe80:0:0:0:203:93ff:fe12:3456"},
      {"fd00.6b76..1", "fd00:6b76::1"},
      {"::1", "::1"},
      {"::ffff:10.0.0.5", "::ffff:10.0.0.5"},
      {"fe80..1%eth0.100", "fe80::1%eth0.100"},
      {"studio1.local", "studio1:local"},
      {std::string(70, '0'), std::string(63, '0')},
  };
  for (const auto& [host, expected] : cases) {
    EXPECT_EQ(CDOClient::ipv6Text(host), expected) << host;
  }
}

TEST(CIPv6ScopeTest, ReadsThisMachinesTableOnlyForLinkLocalAddresses) {
  std::string address;
  std::uint32_t scopeID = 99;
  // This overload takes no table. The address is not link-local and names no zone, so the result
  // is 0 whatever interfaces the machine running the test has.
  EXPECT_TRUE(CIPv6Scope::scopeFor("2001:db8::5", address, scopeID));
  EXPECT_EQ(address, "2001:db8::5");
  EXPECT_EQ(scopeID, 0u);
  // A numeric zone is taken as it stands.
  EXPECT_TRUE(CIPv6Scope::scopeFor("fe80::1%1", address, scopeID));
  EXPECT_EQ(scopeID, 1u);
}


// --- against a real server on loopback -------------------------------------------------------

using namespace std::chrono_literals;
using ostrix::CExceptionData;
using ostrix::CSTR;
using test::CCaptureRecorder;
using test::CTestServer;
using test::thrown;
using test::thrownKind;

CURLRef url(const std::string& text) { return CURL::New(text.c_str()); }

// A server that fails in info() as asked: with a library exception or with another one.
class CFailingServer : public CTestServer {
 public:
  // What info() does next: answer, throw an exception of the library's own, or throw one the
  // library does not know. The last two come back to a client differently.
  enum class EFailure { kNone, kParam, kForeign };
  CFailingServer() : CTestServer("failing") {}
  ostrix::CStringRef info() const override {
    if (failure == EFailure::kParam) throw ostrix::CParamException("no information today");
    if (failure == EFailure::kForeign) throw std::runtime_error("something else went wrong");
    return CSTR("all is well");
  }
  // Atomic because the test's thread sets it between calls while the server's thread reads it
  // inside info().
  std::atomic<EFailure> failure{EFailure::kNone};
};

// A server on its own thread, published over TCP on a port the system chose.
class CDOClientLoopbackTest : public ::testing::Test {
 protected:
  // The server is made and published on the thread that will serve it. call() hands back the
  // result, so `_server` and `_port` are set before a test body starts.
  void SetUp() override {
    _server = _thread.call([this] {
      auto server = std::make_unique<CTestServer>("loopback", "loopback-id", &_listener);
      server->setBusy(false);
      // Port 0 asks the system for a free port, and publish() returns the one it got; tcpURL()
      // builds on that number.
      _port = server->publish(0, false);
      return server;
    });
  }
  // Destroys the server on the thread it was made on, while that thread is still there to run the
  // call.
  void TearDown() override { _thread.call([this] { _server.reset(); }); }

  // Runs `fn` with the server on the server's thread.
  template <class F>
  auto onServer(F fn) {
    // Waits for `fn` and returns its result, so a test can change or read the server without
    // racing the calls that the same thread serves.
    return _thread.call([this, fn] { return fn(*_server); });
  }
  // The host goes in as written, so a caller has to put the brackets around an IPv6 address
  // itself.
  std::string tcpURL(const std::string& host) const {
    return "tcp://" + host + ":" + std::to_string(_port);
  }
  // Returns a client that is connected and authenticated; connect() throws otherwise and the test
  // fails there. Without a key a null one is sent, which an open server accepts.
  CDOGenericClientRef connected(const std::string& text, const char* key = nullptr) {
    CDOGenericClientRef client = CDOGenericClient::New(CSTR("test.kind"));
    client->connect(url(text), CSTR(key));
    return client;
  }

  // Declared before the server, so destroyed after it: the server was given this object's address
  // and reports captures to it.
  CCaptureRecorder _listener;
  test::CServerThread _thread;
  std::unique_ptr<CTestServer> _server;
  unsigned short _port = 0;
};

TEST_F(CDOClientLoopbackTest, EveryOperationReachesTheServer) {
  // Sets on the server's thread all that the client should read back, and takes the session ID
  // there too, since it is not known to the test beforehand.
  const std::string sessionID = onServer([](CTestServer& server) {
    server.setCurrentActivity(new CDOServiceStatus(IDOServiceStatus::State(1),
                                                   IDOServiceStatus::Stage(2), 12.5, 30.0,
                                                   CSTR("Copying"), nullptr, nullptr,
                                                   CSTR("batch 7"), nullptr, nullptr, nullptr));
    server.setServiceSingleUserMode(true);
    server.setServiceSingleUserID(77);
    return server.sessionID()->getStringRef();
  });
  const std::string address =
      onServer([](CTestServer& server) { return server.address()->getString()->getStringRef(); });

  CDOGenericClientRef client = CDOGenericClient::New(CSTR("client.kind"));
  EXPECT_FALSE(client->connected());
  client->connect(url(tcpURL("127.0.0.1")), nullptr);
  EXPECT_TRUE(client->connected());
  EXPECT_TRUE(client->authenticated());
  EXPECT_EQ(client->name()->getStringRef(), "loopback");
  EXPECT_EQ(client->description()->getStringRef(), "a service of the tests");
  EXPECT_EQ(client->uniqueID()->getStringRef(), "loopback-id");
  EXPECT_EQ(client->sessionID()->getStringRef(), sessionID);
  // The kind is the client's own, given at its creation. The server is not asked, so it differs
  // from what the fixture's other clients show.
  EXPECT_EQ(client->kind()->getStringRef(), "client.kind");
  // Compared with the address the server gives for itself, not with the URL the client connected
  // to.
  EXPECT_EQ(client->address()->getString()->getStringRef(), address);
  EXPECT_EQ(client->status(), IDOService::kStatusLocal);
  EXPECT_FALSE(client->busy());
  EXPECT_FALSE(client->captured());
  EXPECT_TRUE(client->info().isNull());
  EXPECT_TRUE(client->serviceSingleUserMode());
  EXPECT_EQ(client->serviceSingleUserID(), 77);
  IDOServiceStatusRef activity = client->currentActivity();
  ASSERT_TRUE(activity);
  EXPECT_EQ(activity->state(), 1);
  EXPECT_EQ(activity->stage(), 2);
  EXPECT_DOUBLE_EQ(activity->percentComplete(), 12.5);
  EXPECT_DOUBLE_EQ(activity->secondsRemaining(), 30.0);
  EXPECT_EQ(activity->displayMessage()->getStringRef(), "Copying");
  EXPECT_EQ(activity->batchName()->getStringRef(), "batch 7");

  // A key that the caller chooses comes back unchanged. With 0 as the first argument no timer ends
  // the capture, so it lasts until uncapture().
  EXPECT_EQ(client->capture(0, CSTR("k"))->getStringRef(), "k");
  EXPECT_TRUE(client->captured());
  // Masked, because the status is a set of bits and others may be set beside this one.
  EXPECT_EQ(client->status() & IDOService::kStatusCaptured, IDOService::kStatusCaptured);
  EXPECT_TRUE(onServer([](CTestServer& server) { return server.captured(); }));
  client->uncapture();
  EXPECT_FALSE(client->captured());

  client->disconnect();
  EXPECT_FALSE(client->connected());
  EXPECT_FALSE(client->authenticated());
  // Disconnecting is not idempotent: a second call is an error, with the same kind as any
  // operation on an unconnected client gives.
  EXPECT_EQ(thrownKind([&] { client->disconnect(); }), kDOClientNotConnected.kind);
}

// A generic client that shows its connection.
class CInspectableClient : public CDOGenericClient {
 public:
  // The using-declaration below makes an inherited member public, so the test can look at the
  // connection object itself.
  CInspectableClient() : CDOGenericClient(CSTR("test.kind")) {}
  using CDOClient::connection;
};

TEST_F(CDOClientLoopbackTest, TimeoutsApplyToTheOpenConnectionAtOnceAndToLaterOnes) {
  ostrix::TSharedRef<CInspectableClient> client(new CInspectableClient);
  client->connect(url(tcpURL("127.0.0.1")), nullptr);
  // Holding this reference keeps the first connection object alive to the end of the test. The
  // later comparison of pointers relies on it: a freed object's address could be given to the new
  // connection.
  const CConnectionRef first = client->connection();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->requestTimeout(), IDOService::kDODefaultTimeout);
  EXPECT_EQ(first->replyTimeout(), IDOService::kDODefaultTimeout);

  client->setTimeouts(5, 10);
  // The same object as before: new timeouts are written into the open connection, with no
  // reconnect, and the call to name() below shows that it still works.
  EXPECT_EQ(client->connection().get(), first.get());
  EXPECT_EQ(first->requestTimeout(), 5);
  EXPECT_EQ(first->replyTimeout(), 10);
  EXPECT_EQ(client->name()->getStringRef(), "loopback");
  // A zero timeout is refused before either value is stored, so the valid 10 beside it has no
  // effect either.
  EXPECT_THROW(client->setTimeouts(0, 10), ostrix::CParamException);
  EXPECT_EQ(first->requestTimeout(), 5);  // a refused pair changes nothing

  client->disconnect();
  EXPECT_FALSE(client->connection());
  client->connect(url(tcpURL("[::1]")), nullptr);
  ASSERT_TRUE(client->connection());
  EXPECT_NE(client->connection().get(), first.get());
  // The client remembers the pair itself. Otherwise the new connection would start from
  // kDODefaultTimeout again.
  EXPECT_EQ(client->connection()->requestTimeout(), 5);
  EXPECT_EQ(client->connection()->replyTimeout(), 10);
}

TEST_F(CDOClientLoopbackTest, EveryAddressFormReachesTheServer) {
  const std::string forms[] = {
      tcpURL("127.0.0.1"),
      tcpURL("127.1"),            // a dotted IPv4 address as inet_aton reads it
      tcpURL("[::1]"),            // IPv6
      tcpURL("0.0.0.0.0.0.0.1"),  // IPv6 written with '.' for ':' (::1)
      tcpURL("[::ffff:127.0.0.1]"),  // IPv6 with an embedded IPv4 address: dots stay
      tcpURL("localhost"),        // a host name
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    // The unique ID shows that the form led to this server and not just to something that accepted
    // the connection.
    CDOGenericClientRef client = connected(form);
    EXPECT_EQ(client->uniqueID()->getStringRef(), "loopback-id");
  }
}

TEST_F(CDOClientLoopbackTest, LocalNamesAreLookedUpOnThisMachine) {
  // Local names are shared by the whole machine; the process ID keeps two runs at the same time
  // from taking each other's name.
  const std::string name = "kavra-test-client-" + std::to_string(getpid());
  auto local = _thread.call([&] {
    auto server = std::make_unique<CTestServer>(name.c_str(), "local-id");
    server->publishUsingMach();
    return server;
  });
  CDOGenericClientRef client = connected("mach://" + name);
  EXPECT_EQ(client->uniqueID()->getStringRef(), "local-id");
  EXPECT_EQ(client->address()->getString()->getStringRef(), "mach://" + name);

  CDOGenericClientRef nobody = CDOGenericClient::New(nullptr);
  // An unknown local name fails in connect2() already, before there is a connection on which to
  // authenticate. The suffix makes a name that nobody has published.
  CExceptionData failure = thrown([&] { nobody->connect2(url("mach://" + name + "-nobody")); });
  EXPECT_EQ(failure.kind, kDONilSendPort.kind);
  EXPECT_EQ(failure.message, "nil sendPort");
  EXPECT_FALSE(nobody->connected());
  // `local` belongs to the test body and not to the fixture, so TearDown() would not destroy it on
  // the server's thread; this does.
  _thread.call([&] { local.reset(); });
}

TEST_F(CDOClientLoopbackTest, LocalNamesWithURLCharactersRoundTripThroughTheAddress) {
  // Characters that have a meaning in a URL. "a%41b" is the sharpest: if its '%' were not escaped,
  // decoding would turn the name into "aAb" and the lookup would miss the server.
  for (const std::string special : {"a/b", "x?y", "a%41b", "a:b", "at@hash#blank end"}) {
    SCOPED_TRACE(special);
    const std::string name = "kavra-test-" + std::to_string(getpid()) + "-" + special;
    auto local = _thread.call([&] {
      auto server = std::make_unique<CTestServer>(name.c_str());
      server->publishUsingMach();
      return server;
    });
    const CURLRef address = _thread.call([&] { return local->address(); });
    ASSERT_TRUE(address->validURL()) << address->getString()->getStringRef();
    // The host name comes back unescaped, equal to the registered name, while getString() keeps
    // the escaped form that a client can connect to.
    EXPECT_EQ(address->getHostName()->getStringRef(), name);
    CDOGenericClientRef client = CDOGenericClient::New(CSTR("test.kind"));
    client->connect(address, nullptr);
    EXPECT_EQ(client->name()->getStringRef(), name);
    EXPECT_EQ(client->address()->getString()->getStringRef(),
              address->getString()->getStringRef());
    _thread.call([&] { local.reset(); });
  }
}

TEST_F(CDOClientLoopbackTest, AKeyWithANulCharacterTravelsWholeForCaptureAndAuthentication) {
  // The length is given because a plain C string would end at the NUL: 2 characters before it, the
  // NUL, and 4 after it make 7.
  const std::string key("in\0side", 7);
  CDOGenericClientRef owner = connected(tcpURL("127.0.0.1"));
  EXPECT_EQ(owner->capture(0, CSTR(key))->getStringRef(), key);
  CDOGenericClientRef holder = CDOGenericClient::New(nullptr);
  // While the server is captured the capture key is what authenticates a new client, so this
  // connect shows that the key arrived whole on that path as well.
  holder->connect(url(tcpURL("127.0.0.1")), CSTR(key));
  EXPECT_TRUE(holder->captured());
  // Only the whole key opens: its part before the U+0000 does not.
  CDOGenericClientRef cut = CDOGenericClient::New(nullptr);
  EXPECT_EQ(thrownKind([&] { cut->connect(url(tcpURL("127.0.0.1")), CSTR("in")); }),
            kDOCaptureKeyMismatch.kind);
  owner->uncapture();
}

// What a server whose info() waits at a gate tells the test. Shared, so that the waiting call
// needs nothing of the server's own.
struct CGate {
  // `entered` and `destroying` are signals from the server, `open` is the test's permission to go
  // on. A promise can be fulfilled once, so info() may be called once per gate.
  std::promise<void> entered, destroying, open;
};

class CGatedServer : public CTestServer {
 public:
  explicit CGatedServer(std::shared_ptr<CGate> gate) : CTestServer("gated"), _gate(std::move(gate)) {}
  // A derived destructor runs before its base's, so this signals that destruction has begun while
  // the base, which waits for the call under way, is still to come.
  ~CGatedServer() override { _gate->destroying.set_value(); }
  ostrix::CStringRef info() const override {
    // Taken before the wait: the member `_gate` is destroyed right after the derived destructor's
    // body, while this call is still waiting. The gate itself lives on through the test's own
    // reference.
    CGate* gate = _gate.get();
    gate->entered.set_value();
    gate->open.get_future().wait();
    return CSTR("answered");
  }

 private:
  std::shared_ptr<CGate> _gate;
};

// Order of events: a client's call enters info(), another thread starts to destroy the server, the
// test sees that it does not finish, then opens the gate. Both the destruction and the call must
// then complete.
TEST(CDOServerThreadsTest, DestroyedOnAnotherThreadItWaitsForTheCallUnderWay) {
  auto gate = std::make_shared<CGate>();
  test::CServerThread loop;
  auto server = loop.call([&] {
    auto made = std::make_unique<CGatedServer>(gate);
    made->publish(0, false);
    return made;
  });
  const CURLRef address = url("tcp://127.0.0.1:" + std::to_string(loop.call([&] {
                                return server->address()->getPortNumber();
                              })));
  // Runs on a thread of its own, since info() does not return until the gate opens. connect2() is
  // enough because info() needs no authentication.
  auto call = std::async(std::launch::async, [address] {
    CDOGenericClientRef client = CDOGenericClient::New(nullptr);
    client->connect2(address);
    return client->info()->getStringRef();
  });
  // Makes sure the call is inside info() before the destruction starts. Without it the server
  // could be gone before the call arrived, and the test would prove nothing.
  ASSERT_EQ(gate->entered.get_future().wait_for(10s), std::future_status::ready);
  // Destroyed on this thread's behalf while the loop's thread is inside its info().
  auto destroyer = std::async(std::launch::async, [&server] { server.reset(); });
  ASSERT_EQ(gate->destroying.get_future().wait_for(10s), std::future_status::ready);
  // Once destruction has begun, a timeout is the wanted result: the destructor is held up by the
  // call. The 200 ms bound how long a premature end has to show itself.
  EXPECT_EQ(destroyer.wait_for(200ms), std::future_status::timeout)
      << "the server was gone while a call of it was under way";
  gate->open.set_value();
  EXPECT_EQ(destroyer.wait_for(10s), std::future_status::ready);
  // The waiting client gets its answer although the server was being destroyed meanwhile, so the
  // destruction waits for the reply and does not cut the call off.
  EXPECT_EQ(call.get(), "answered");
}

TEST_F(CDOClientLoopbackTest, ConnectFailuresAreThrownAndLogged) {
  // Failures of the client's own checks carry a `kind` and type 0; the library's exceptions carry
  // a `type` and kind 0. Comparing both fields in each row tells the two families apart.
  struct Case {
    const char* text;  // null: a null URL
    std::int32_t type;
    std::uint32_t kind;
    const char* message;
  };
  const Case cases[] = {
      {"udp://127.0.0.1:5000", 0, kDOUnsupportedConnectionProtocol.kind,
       "unsupported conection protocol"},
      // The scheme is compared case-sensitively.
      {"TCP://127.0.0.1:5000", 0, kDOUnsupportedConnectionProtocol.kind,
       "unsupported conection protocol"},
      {"Mach://renderer", 0, kDOUnsupportedConnectionProtocol.kind,
       "unsupported conection protocol"},
      {nullptr, ostrix::CException::kNullPointerException, 0, "Error: serverURL is null!"},
      {"no url at all", ostrix::CException::kParamException, 0,
       "service address url cannot be decomposed (bad url format) = 'no url at all'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "null");
    CDOGenericClientRef client = CDOGenericClient::New(nullptr);
    // The log goes to stderr, so it is captured around this one call, both to check the line and
    // to keep it out of the test's output.
    testing::internal::CaptureStderr();
    CExceptionData failure = thrown([&] { client->connect2(c.text ? url(c.text) : nullptr); });
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failure.type, c.type);
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.message, c.message);
    // The log names the message and the server's URL; for a null URL the brackets after "server"
    // are empty.
    EXPECT_NE(console.find(std::string("*** CDOClient::connect2: CException [") + c.message +
                           "], server [" + (c.text ? c.text : "") + "]"),
              std::string::npos)
        << console;
    EXPECT_FALSE(client->connected());
  }

  // Nothing listens on a port that was just freed: the connection attempt fails.
  unsigned short closed = 0;
  {
    // Binding to port 0 obtains a port that was free, and leaving the block releases it again.
    // Only the number is kept.
    CReceivePortRef probe = CReceivePort::NewTCPv4(0);
    closed = probe->port();
  }
  CDOGenericClientRef client = CDOGenericClient::New(nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(thrown([&] { client->connect2(url("tcp://127.0.0.1:" + std::to_string(closed))); })
                .type,
            ostrix::CException::kNSException);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(client->connected());
}

// A root object that follows the protocol's arguments but returns a number where the result
// must be text.
class CNumberResultRoot : public IRemoteObject {
 public:
  const CRemoteProtocol& remoteProtocol() const override { return *PDOService::protocol(); }
  // Neither looks at the method nor at the arguments: whatever is called, the answer is the number
  // 0.
  CRemoteValue performSelector(const CRemoteMethod&, CRemoteArguments&) override {
    return CRemoteValue::int32(0);
  }
};

// connect() sends an authentication whose reply must be text. The reply here is a number, which
// must not be taken for success just because a reply came.
TEST(CDOClientConnectTest, AResultThatIsNotTextIsAFailure) {
  test::CServerThread thread;
  CNumberResultRoot root;
  // Not a structured binding: clang 14 cannot capture one in the lambda below.
  auto published = thread.call([&root] {
    CReceivePortRef receivePort = CReceivePort::NewTCPv4(0);
    CConnectionRef connection = CConnection::NewServer(receivePort);
    // The root is handed over by address and lives on the test's stack, so the connection is
    // invalidated at the end of the test, before `root` goes away.
    connection->setRootObject(&root);
    return std::make_pair(connection, receivePort->port());
  });
  CConnectionRef& server = published.first;
  const unsigned short port = published.second;
  CDOGenericClientRef client = CDOGenericClient::New(nullptr);
  try {
    client->connect(url("tcp://127.0.0.1:" + std::to_string(port)), nullptr);  // authenticates
    ADD_FAILURE() << "a number passed for success";
  } catch (const ostrix::CNSException& e) {
    EXPECT_NE(e.message().find("not text"), std::string::npos) << e.message();
  }
  EXPECT_FALSE(client->authenticated());
  // Invalidated and released on the thread that made and serves it.
  thread.call([&server] {
    server->invalidate();
    server = nullptr;
  });
}

// An impostor running as user nobody takes a service's local name first: the client refuses it
// before sending anything, its access key least of all.
TEST(CDOClientConnectTest, ALocalNameHeldByAnotherUserGetsNothing) {
  // Changing to another user and group is something root alone may do, so elsewhere the test
  // cannot set up its scene.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the impostor as nobody";
  const std::string name = "kavra-test-impostor-" + std::to_string(::getpid());
  // Two pipes between the processes: over `ready` the child says that it is listening, over
  // `report` how many bytes it was sent.
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user ID is changed the process has no right to change its
    // group. The child leaves through _exit() throughout, so that it runs none of the test
    // program's exit handlers.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = std::string(1, '\0') + "kavra.do/" + name;
    std::memcpy(address.sun_path, path.data(), path.size());
    // The length covers just the bytes in use. In the abstract namespace all bytes within the
    // given length belong to the name, so passing sizeof address would bind another name, padded
    // with NULs.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address),
               socklen_t(offsetof(sockaddr_un, sun_path) + path.size())) != 0 ||
        ::listen(fd, 4) != 0)
      ::_exit(3);
    const char up = 1;
    // Sent after listen() has succeeded. The parent waits for this byte, so the client cannot come
    // too early and find the name free.
    if (::write(ready[1], &up, 1) != 1) ::_exit(4);
    // Keeps "nobody connected" apart from "connected but sent nothing", which is 0 and the wanted
    // result.
    long long received = -1;  // -1: nobody came
    pollfd listening{fd, POLLIN, 0};
    if (::poll(&listening, 1, 10000) > 0) {
      const int peer = ::accept(fd, nullptr, nullptr);
      received = 0;
      char buffer[256];
      // Counts until the peer closes, where recv() returns 0, or until 10 seconds pass without
      // data. Waiting for the close is what makes a count of 0 mean that nothing was sent at all.
      for (pollfd in{peer, POLLIN, 0}; ::poll(&in, 1, 10000) > 0;) {
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received += n;
      }
    }
    if (::write(report[1], &received, sizeof received) != sizeof received) ::_exit(5);
    ::_exit(0);
  }
  char up = 0;
  ASSERT_EQ(::read(ready[0], &up, 1), 1);
  CDOGenericClientRef client = CDOGenericClient::New(nullptr);
  // Short timeouts, so that a client which did wait for an answer from the impostor would fail
  // soon.
  client->setTimeouts(2, 2);
  testing::internal::CaptureStderr();
  CExceptionData failure = thrown([&] { client->connect(url("mach://" + name), CSTR("secret")); });
  testing::internal::GetCapturedStderr();
  // The kind tells this refusal from a missing name (kDONilSendPort), and the message names the
  // user who holds the socket.
  EXPECT_EQ(failure.kind, kDOUntrustedLocalServer.kind);
  EXPECT_NE(failure.message.find("held by user 65534"), std::string::npos) << failure.message;
  EXPECT_FALSE(client->connected());
  long long received = -2;
  ASSERT_EQ(::read(report[0], &received, sizeof received), ssize_t(sizeof received));
  // Neither the key nor any protocol data went out: the owner of the socket is checked between
  // connecting and the first write.
  EXPECT_EQ(received, 0) << "the impostor was sent bytes";
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {ready[0], ready[1], report[0], report[1]}) ::close(fd);
  // Root and the user running the client are accepted as owners of a local name; -1, which is no
  // user, is not.
  EXPECT_TRUE(CDOClient::trustsLocalUser(0));
  EXPECT_TRUE(CDOClient::trustsLocalUser(::geteuid()));
  EXPECT_FALSE(CDOClient::trustsLocalUser(-1));
}

// A TCP listener on loopback that takes each connection and closes it at once, counting them:
// every attempt to reach it fails after the connect.
class CRefusingListener {
 public:
  // The port field stays 0, so the system picks one, and getsockname() reads it back into the same
  // structure. The socket is IPv4 only.
  CRefusingListener() : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(_fd, 8) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no loopback listener");
    port = ntohs(address.sin_port);
    _thread = std::thread([this] {
      while (!_stop) {
        // Waits at most 20 ms at a time so that the loop comes back to look at `_stop`; a plain
        // accept() would block the destructor's join for good.
        pollfd p{_fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int child = ::accept(_fd, nullptr, nullptr);
        if (child < 0) continue;
        // Counted before the close: a client that sees the connection end, and a test that then
        // reads the counter, will find this attempt included.
        ++accepted;
        ::close(child);
      }
    });
  }
  // The thread has to be joined before the descriptor is closed, since it polls and accepts on it
  // until it sees `_stop`.
  ~CRefusingListener() {
    _stop = true;
    _thread.join();
    ::close(_fd);
  }
  unsigned short port = 0;
  std::atomic<int> accepted{0};

 private:
  int _fd;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

// A numeric host is tried once: no second attempt through the resolver, and the error names
// the numeric address. A host name still goes through the resolver.
TEST(CDOClientConnectTest, ANumericHostIsTriedOnce) {
  CRefusingListener listener;
  const std::string port = std::to_string(listener.port);
  struct Case {
    std::string url;
    const char* named;  // what the error names
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:" + port, "tcp 127.0.0.1:"},
      {"tcp://[::ffff:127.0.0.1]:" + port, "tcp [::ffff:127.0.0.1]:"},
      {"tcp://localhost:" + port, "tcp host 'localhost'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The listener serves all the cases, so each is measured by the difference from here.
    const int before = listener.accepted;
    CDOGenericClientRef client = CDOGenericClient::New(nullptr);
    testing::internal::CaptureStderr();
    CExceptionData failure = thrown([&] { client->connect2(url(c.url)); });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(failure.type, ostrix::CException::kNSException);
    EXPECT_NE(failure.message.find(c.named), std::string::npos) << failure.message;
    EXPECT_EQ(listener.accepted - before, 1);
  }
}

TEST_F(CDOClientLoopbackTest, ConnectingTwiceKeepsTheOpenConnection) {
  CDOGenericClientRef client = connected(tcpURL("127.0.0.1"));
  testing::internal::CaptureStderr();
  // The second URL is valid and reaches the same server by another address, so the refusal can
  // come from nothing but the open connection, which stays in use.
  CExceptionData failure = thrown([&] { client->connect2(url(tcpURL("[::1]"))); });
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(failure.kind, kDOClientAlreadyConnected.kind);
  EXPECT_EQ(failure.message, "client already connected");
  EXPECT_TRUE(client->connected());
  EXPECT_TRUE(client->authenticated());
  EXPECT_EQ(client->name()->getStringRef(), "loopback");
}

TEST_F(CDOClientLoopbackTest, AFailedAuthenticationDisconnects) {
  onServer([](CTestServer& server) { server.setAccessKey(nullptr, CSTR("secret")); });
  CDOGenericClientRef client = CDOGenericClient::New(nullptr);
  // connect() is connect2() followed by authenticate(). When the second step fails the first is
  // undone, so the caller is not left with a half-open client.
  CExceptionData failure = thrown([&] { client->connect(url(tcpURL("127.0.0.1")), CSTR("wrong")); });
  EXPECT_EQ(failure.kind, kDOAccessKeyMismatch.kind);
  EXPECT_EQ(failure.message, "access key mismatch");
  EXPECT_FALSE(client->connected());
  EXPECT_FALSE(client->authenticated());
  // The error is "not connected" and not "not authenticated", which confirms that the connection
  // was dropped.
  EXPECT_EQ(thrownKind([&] { client->name(); }), kDOClientNotConnected.kind);

  // The failure leaves the client usable: the same object connects again with the right key.
  client->connect(url(tcpURL("127.0.0.1")), CSTR("secret"));
  EXPECT_EQ(client->name()->getStringRef(), "loopback");
}

// connectDeferred() leaves the key's answer to the next call: a good key makes the calls
// work as after connect(); a refused one is what that next call throws, whichever call it is,
// and the client is disconnected as after a failed authenticate().
TEST_F(CDOClientLoopbackTest, ADeferredKeyIsAnsweredWithTheFirstCall) {
  onServer([](CTestServer& server) { server.setAccessKey(nullptr, CSTR("secret")); });
  struct Case {
    const char* key;
    std::function<void(CDOClient&)> first;
    ostrix::CException::ExceptionKind thrown;  // by the first call; 0: none
  };
  const ostrix::CException::ExceptionKind kRefused = kDOAccessKeyMismatch.kind;
  const Case cases[] = {
      {"secret", [](CDOClient& c) { EXPECT_EQ(c.name()->getStringRef(), "loopback"); }, 0},
      {"secret", [](CDOClient& c) { EXPECT_TRUE(c.authenticated()); }, 0},
      {"secret", [](CDOClient& c) { c.authenticate(CSTR("secret")); }, 0},
      {"wrong", [](CDOClient& c) { c.name(); }, kRefused},
      {"wrong", [](CDOClient& c) { c.info(); }, kRefused},
      {"wrong", [](CDOClient& c) { c.capture(0, CSTR("k")); }, kRefused},
      {"wrong", [](CDOClient& c) { c.authenticate(CSTR("secret")); }, kRefused},
      {"wrong", [](CDOClient& c) { EXPECT_FALSE(c.authenticated()); }, 0},
      {nullptr, [](CDOClient& c) { c.status(); }, kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(&c - cases));
    CDOGenericClientRef client = CDOGenericClient::New(nullptr);
    client->connectDeferred(url(tcpURL("127.0.0.1")), CSTR(c.key));
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(thrownKind([&] { c.first(*client); }), c.thrown);
    const bool good = c.key && std::string(c.key) == "secret";
    EXPECT_EQ(client->connected(), good);
    EXPECT_EQ(client->authenticated(), good);
    if (good) {
      EXPECT_EQ(client->uniqueID()->getStringRef(), "loopback-id");
      client->disconnect();
    } else {
      EXPECT_EQ(thrownKind([&] { client->name(); }), kDOClientNotConnected.kind);
    }
  }
  EXPECT_FALSE(onServer([](CTestServer& server) { return server.captured(); }));
}

TEST_F(CDOClientLoopbackTest, OperationsCheckTheConnectionFirst) {
  CDOGenericClientRef client = CDOGenericClient::New(nullptr);
  EXPECT_EQ(client->kind()->getStringRef(), "");
  EXPECT_EQ(thrownKind([&] { client->info(); }), kDOClientNotConnected.kind);
  EXPECT_EQ(thrownKind([&] { client->authenticate(nullptr); }), kDOClientNotConnected.kind);

  // connect2() stops short of authentication, which gives the state in between that the rest of
  // this test needs.
  client->connect2(url(tcpURL("127.0.0.1")));
  EXPECT_TRUE(client->connected());
  EXPECT_FALSE(client->authenticated());
  const std::function<void()> needAuthentication[] = {
      [&] { client->capture(0, nullptr); }, [&] { client->uncapture(); },
      [&] { client->captured(); },          [&] { client->busy(); },
      [&] { client->name(); },              [&] { client->description(); },
      [&] { client->address(); },           [&] { client->uniqueID(); },
      [&] { client->sessionID(); },         [&] { client->status(); },
  };
  // One function per operation, so each is tried separately and an exception from one cannot hide
  // the others.
  for (const auto& operation : needAuthentication) {
    EXPECT_EQ(thrownKind(operation), kDOClientNotAuthenticated.kind);
  }
  // The refused capture() in the list had no effect on the server.
  EXPECT_FALSE(onServer([](CTestServer& server) { return server.captured(); }));
  // Answered on any connection.
  EXPECT_TRUE(client->info().isNull());
  IDOServiceStatusRef activity = client->currentActivity();
  ASSERT_TRUE(activity);
  // A server on which no activity was set still returns a status object, with state 0 and null
  // texts, so the reference itself is not null.
  EXPECT_EQ(activity->state(), 0);
  EXPECT_TRUE(activity->displayMessage().isNull());
  EXPECT_FALSE(client->serviceSingleUserMode());
  // -1 stands for "no user set"; 0 would be a real user ID.
  EXPECT_EQ(client->serviceSingleUserID(), -1);
  EXPECT_EQ(client->kind()->getStringRef(), "");
}

TEST_F(CDOClientLoopbackTest, ServerExceptionsComeBackWithTheirKindAndMessage) {
  auto failing = _thread.call([] {
    auto server = std::make_unique<CFailingServer>();
    return server;
  });
  const unsigned short port = _thread.call([&] { return failing->publish(0, false); });
  CDOGenericClientRef client = connected("tcp://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(client->info()->getStringRef(), "all is well");

  // Set from the test's thread with no call under way; the next info() on the server's thread
  // reads it.
  failing->failure = CFailingServer::EFailure::kParam;
  CExceptionData failure = thrown([&] { client->info(); });
  EXPECT_EQ(failure.type, ostrix::CException::kParamException);
  EXPECT_EQ(failure.message, "no information today");
  // Beyond the type number, the exception is rethrown as the matching C++ class, so a caller can
  // catch it by class across the connection.
  EXPECT_THROW(client->info(), ostrix::CParamException);

  failing->failure = CFailingServer::EFailure::kForeign;
  failure = thrown([&] { client->info(); });
  // An exception from outside the library has no type to carry over. It arrives as
  // kUnknownException, with the original text inside the message.
  EXPECT_EQ(failure.type, ostrix::CException::kUnknownException);
  EXPECT_NE(failure.message.find("something else went wrong"), std::string::npos)
      << failure.message;
  // A failed call leaves the connection as it was.
  EXPECT_TRUE(client->connected());
  EXPECT_EQ(client->name()->getStringRef(), "failing");
  _thread.call([&] { failing.reset(); });
}

TEST_F(CDOClientLoopbackTest, StatusProbesReadTheRefusalOfTheEmptyKey) {
  struct Case {
    const char* accessKey;
    bool captured;
    unsigned long expected;
  };
  // The probe connects with the empty key and reads the status from the outcome. Let in, it learns
  // that the server is local. Refused, it learns from the error's kind which of the two locks
  // stand, and local is then not reported.
  const Case cases[] = {
      {nullptr, false, IDOService::kStatusLocal},  // answered: not advertising, so local
      {"k", false, IDOService::kStatusProtected},
      {nullptr, true, IDOService::kStatusCaptured},
      {"k", true, IDOService::kStatusProtected | IDOService::kStatusCaptured},
  };
  const CURLRef service = url(tcpURL("127.0.0.1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.accessKey ? "protected" : "open") +
                 (c.captured ? ", captured" : ""));
    onServer([&](CTestServer& server) {
      // Both the key and the capture are set anew in each row, so no row depends on what the one
      // before it left behind.
      server.overrideAccessKey(CSTR(c.accessKey), false);
      if (c.captured) server.capture(0, CSTR("grab"));
      else server.uncapture();
    });
    EXPECT_EQ(IDOClient::serviceStatus(service), c.expected);
    // The three shorthands must agree with the bits of serviceStatus(); each opens its own probe.
    EXPECT_EQ(IDOClient::serviceLocal(service), (c.expected & IDOService::kStatusLocal) != 0);
    EXPECT_EQ(IDOClient::serviceProtected(service), c.accessKey != nullptr);
    EXPECT_EQ(IDOClient::serviceCaptured(service), c.captured);
  }

  unsigned short closed = 0;
  {
    CReceivePortRef probe = CReceivePort::NewTCPv4(0);
    closed = probe->port();
  }
  testing::internal::CaptureStderr();
  // A server that cannot be reached has no status: the probe passes the connection failure on and
  // does not return 0.
  EXPECT_THROW(IDOClient::serviceStatus(url("tcp://127.0.0.1:" + std::to_string(closed))),
               ostrix::CNSException);
  testing::internal::GetCapturedStderr();
}

TEST_F(CDOClientLoopbackTest, WhileCapturedOnlyTheCaptureKeyOpens) {
  onServer([](CTestServer& server) { server.setAccessKey(nullptr, CSTR("open")); });
  CDOGenericClientRef owner = connected(tcpURL("127.0.0.1"), "open");
  // Without a key from the caller the server provides one. It has to be kept, as it is what lets
  // further clients in during the capture.
  const std::string key = owner->capture(0, nullptr)->getStringRef();
  EXPECT_FALSE(key.empty());

  CDOGenericClientRef other = CDOGenericClient::New(nullptr);
  CExceptionData failure = thrown([&] { other->connect(url(tcpURL("127.0.0.1")), CSTR("open")); });
  // "open" is the right access key and is refused all the same. The kind is the protected variant
  // because an access key is set too, which is how a probe can report both bits.
  EXPECT_EQ(failure.kind, kDOCaptureKeyMismatchProtected.kind);
  EXPECT_EQ(failure.message, "capture key mismatch");
  EXPECT_FALSE(other->connected());
  CDOGenericClientRef holder = connected(tcpURL("127.0.0.1"), key.c_str());
  EXPECT_TRUE(holder->captured());
  EXPECT_TRUE(IDOClient::serviceCaptured(url(tcpURL("127.0.0.1"))));
  // The connection that authenticated before the capture stays authenticated.
  EXPECT_EQ(owner->name()->getStringRef(), "loopback");
  owner->uncapture();
  EXPECT_FALSE(IDOClient::serviceCaptured(url(tcpURL("127.0.0.1"))));
  // Two events and no more: neither the refused connect, nor the holder, nor the status probes are
  // reported to the listener.
  EXPECT_EQ(_listener.events(),
            (std::vector<std::string>{"captured loopback-id " + key, "uncaptured loopback-id"}));
}

TEST_F(CDOClientLoopbackTest, ATimedCaptureEndsByItselfAndTellsTheListener) {
  CDOGenericClientRef client = connected(tcpURL("127.0.0.1"));
  // A non-zero first argument starts the timer; nobody calls uncapture() in this test.
  const std::string key = client->capture(2, nullptr)->getStringRef();
  EXPECT_TRUE(client->captured());
  // The capture timer runs on the server's run loop; one bounded wait for it to fire.
  ASSERT_TRUE(_listener.waitForEvents(1, 20s));
  // Only the end of a timed capture is reported. Its start adds no event, unlike that of the
  // untimed capture in the test before.
  EXPECT_EQ(_listener.events(), std::vector<std::string>{"uncaptured loopback-id"});
  EXPECT_FALSE(onServer([](CTestServer& server) { return server.captured(); }));
  EXPECT_FALSE(client->captured());
  // The key stays for the next capture without one.
  EXPECT_EQ(client->capture(0, nullptr)->getStringRef(), key);
}

TEST_F(CDOClientLoopbackTest, ACallAfterTheServerWentAwayFailsAsAPlatformException) {
  CDOGenericClientRef client = connected(tcpURL("127.0.0.1"));
  EXPECT_EQ(client->name()->getStringRef(), "loopback");
  // unpublish() closes the server's side while the server object lives on, so the calls below meet
  // a dead connection and not a destroyed server.
  onServer([](CTestServer& server) { server.unpublish(); });
  EXPECT_THROW(client->name(), ostrix::CNSException);
  EXPECT_THROW(client->info(), ostrix::CNSException);
  // connected() tells whether the client holds a connection, not whether it still works. A dead
  // one has to be given up with disconnect() before the client can connect again.
  EXPECT_TRUE(client->connected());
  client->disconnect();
  EXPECT_FALSE(client->connected());
}

TEST_F(CDOClientLoopbackTest, ServersRecordTheirClientsUntilTheConnectionsDie) {
  // The count is read on the server's thread, the one that adds and removes clients.
  auto recorded = [this] {
    return onServer([](CTestServer& server) { return server.clientConnectionCount(); });
  };
  CDOGenericClientRef first = connected(tcpURL("127.0.0.1"));
  CDOGenericClientRef second = connected(tcpURL("[::1]"));
  // A client is recorded before its first call is answered.
  EXPECT_EQ(recorded(), 2u);

  // The server hears of a closed connection on its own thread, a moment later.
  first->disconnect();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls up to a limit, since the server learns of the close in its own time. If the limit
  // passes, the loop ends and the check after it fails.
  while (recorded() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(recorded(), 1u);

  // Unpublishing closes the rest and forgets them.
  onServer([](CTestServer& server) { server.unpublish(); });
  // No polling here: unpublish() has already forgotten its clients when it returns, whereas a
  // client's own disconnect is noticed later.
  EXPECT_EQ(recorded(), 0u);
  EXPECT_THROW(second->name(), ostrix::CNSException);
}

}  // namespace
}  // namespace kavra
