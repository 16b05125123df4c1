// The service contract over a real connection: every PDOService selector sent to a vended
// CDOService in front of a small IDOService, over TCP loopback and over memory (a server child
// on an in-memory byte stream), the authentication rule, errors coming back as the exceptions
// the service raised, and authentication ending with its connection.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DOService/CDOServiceStatus.h"
#include "DOService/Service/CDOException.h"
#include "DOService/Service/CDOService.h"
#include "DOService/Service/DOString.h"
#include "DOService/Service/IDOService.h"
#include "DOService/Service/PDOService.h"
#include "KavraSupport/CDOExceptionString.h"
#include "Ostrix/CException.h"
#include "Ostrix/CURL.h"
#include "Platform/CConnection.h"
#include "Platform/CPlatformException.h"
#include "Platform/CReceivePort.h"
#include "Platform/CRunLoop.h"
#include "Platform/CSendPort.h"
#include "support/CMemoryStream.h"

using namespace kavra;
using ostrix::CException;
using ostrix::CExceptionData;
using ostrix::CSTR;
using ostrix::CStringRef;

namespace {

// A service with an access key, a capture key and settable answers. Its operations run on the
// server's thread while the test changes it from its own, hence the lock.
class CTestService : public virtual IDOService {
 public:
  void setTimeouts(double, double) override {}

  // A null key is compared as the empty text, so with the key "secret" both null and "" are
  // refused. When the service has no access key, any key is accepted.
  void authenticate(const CStringRef& key) override {
    std::string given = key ? key->getStringRef() : "";
    std::lock_guard lock(_mutex);
    failIfAsked();
    if (_accessKey && given != _accessKey->getStringRef())
      CDOException::Raise(kDOAccessKeyMismatch);
  }
  // A non-empty key replaces the stored one. A null or empty key keeps the stored one, or stores
  // "generated-key" when there is none yet. Since uncapture does not clear the key, a capture with
  // "my-key" followed by one with null answers "my-key" again.
  CStringRef capture(long seconds, const CStringRef& key) override {
    std::lock_guard lock(_mutex);
    failIfAsked();
    if (key && !key->isEmpty())
      _captureKey = key;
    else if (!_captureKey)
      _captureKey = CSTR("generated-key");
    // These are set only after failIfAsked() has passed, so a call that is made to fail leaves the
    // capture state as it was.
    _captured = true;
    _captureSeconds = seconds;
    return _captureKey;
  }
  void uncapture() override {
    std::lock_guard lock(_mutex);
    failIfAsked();
    _captured = false;
  }
  bool captured() const override {
    std::lock_guard lock(_mutex);
    failIfAsked();
    return _captured;
  }
  bool busy() const override {
    std::lock_guard lock(_mutex);
    failIfAsked();
    return _busy;
  }
  CStringRef name() const override { return answer(_name); }
  CStringRef kind() const override { return answer(_kind); }
  CStringRef description() const override { return answer(_description); }
  CURLRef address() const override {
    std::lock_guard lock(_mutex);
    failIfAsked();
    return _address;
  }
  CStringRef uniqueID() const override { return answer(_uniqueID); }
  CStringRef sessionID() const override { return answer(_sessionID); }
  unsigned long status() const override {
    std::lock_guard lock(_mutex);
    failIfAsked();
    return _status;
  }
  CStringRef info() const override { return answer(_info); }
  IDOServiceStatusRef currentActivity() const override {
    std::lock_guard lock(_mutex);
    failIfAsked();
    return _activity;
  }
  // No lock is taken here because address() takes it; _mutex is not recursive, so locking it twice
  // on one thread must be avoided.
  IDOHostInfoClientRef hostInfo(bool flag, double timeout1, double timeout2) const override {
    return IDOHostInfoClient::New(address(), flag, timeout1, timeout2);
  }
  bool serviceSingleUserMode() const override {
    std::lock_guard lock(_mutex);
    failIfAsked();
    return _singleUser;
  }
  int serviceSingleUserID() const override {
    std::lock_guard lock(_mutex);
    failIfAsked();
    return _singleUserID;
  }

  // Test controls.
  void setAccessKey(const char* key) {
    std::lock_guard lock(_mutex);
    _accessKey = CSTR(key);
  }
  void setName(const char* name) {
    std::lock_guard lock(_mutex);
    _name = CSTR(name);
  }
  void setAddress(CURLRef url) {
    std::lock_guard lock(_mutex);
    _address = std::move(url);
  }
  void setActivity(IDOServiceStatusRef a) {
    std::lock_guard lock(_mutex);
    _activity = std::move(a);
  }
  // Every operation calls `failure` first (it throws) until cleared with nullptr.
  void failWith(std::function<void()> failure) {
    // The function later runs while _mutex is held, so it must not call back into this service.
    // When it throws, the lock guard of the failing operation releases the mutex.
    std::lock_guard lock(_mutex);
    _failure = std::move(failure);
  }
  // Reads the value without triggering the set failure, so a test can look at it at any time. It
  // is -1 until a capture succeeds.
  long captureSeconds() const {
    std::lock_guard lock(_mutex);
    return _captureSeconds;
  }

 private:
  // The caller passes the member by reference without the lock; the member is read only when the
  // result is copied, and that happens while the lock is held.
  CStringRef answer(const CStringRef& field) const {
    std::lock_guard lock(_mutex);
    failIfAsked();
    return field;
  }
  // The caller must already hold _mutex, since _failure is changed from the test's thread.
  void failIfAsked() const {
    if (_failure) _failure();
  }

  // Mutable because the const operations lock it as well.
  mutable std::mutex _mutex;
  std::function<void()> _failure;
  CStringRef _accessKey = CSTR("secret");
  CStringRef _captureKey;
  bool _captured = false;
  long _captureSeconds = -1;
  bool _busy = true;
  CStringRef _name = CSTR("render-node");
  CStringRef _kind = CSTR("renderer");
  CStringRef _description = CSTR("renders frames");
  CURLRef _address = CURL::New("tcp://127.0.0.1:7000");
  CStringRef _uniqueID = CSTR("0F2A1C3E-0000-4000-8000-000000000001");
  CStringRef _sessionID = CSTR("0F2A1C3E-0000-4000-8000-000000000002");
  // The tests expect this combination to arrive at a client as the number 10.
  unsigned long _status = IDOService::kStatusProtected | IDOService::kStatusKeyConfigured;
  // Stays null, which lets the tests tell a null answer from an empty one.
  CStringRef _info;
  IDOServiceStatusRef _activity;
  bool _singleUser = true;
  int _singleUserID = 501;
};

enum class ETransport { kTCP, kMemory };
std::string TransportName(const ::testing::TestParamInfo<ETransport>& transport) {
  return transport.param == ETransport::kTCP ? "TCP" : "Memory";
}

// A server thread that vends a CDOService for `service` on a TCP port of 127.0.0.1 and runs its
// run loop until the object goes; clients reach it over TCP or over memory.
class CServer {
 public:
  // The constructor returns only when the server is set up, so a test can connect straight away.
  // The thread is started in the body and not in the initialiser list, because _thread is declared
  // before the members that the lambda fills.
  CServer(IDOService* service, ETransport transport) : _transport(transport) {
    std::promise<void> ready;
    _thread = std::thread([this, service, &ready] {
      try {
        // Run loops belong to threads, so the loop is fetched on the thread that runs it. Storing
        // it lets the destructor and the memory transport reach it from the test's thread.
        _loop = CRunLoop::current();
        _vended = CDOService::New(service);
        // Port 0 lets the system pick a free port, so tests running in parallel do not collide.
        // The number actually chosen is read back below for the TCP clients.
        _connection = CConnection::NewServer(CReceivePort::NewTCPv4(0));
        _connection->setRootObject(_vended.get());
        _port = _connection->receivePort()->port();
        // Everything a test reads from this object is written before this line. Waiting on the
        // future makes those writes visible to the constructing thread without a lock.
        ready.set_value();
      } catch (...) {
        ready.set_exception(std::current_exception());
        return;
      }
      // Blocks and serves calls until the destructor stops the loop.
      _loop->run();
      _connection->invalidate();  // on the loop's thread: closes it and its children at once
      _connection = nullptr;
    });
    // Waits for the set-up, which also keeps the local promise alive while the thread uses it by
    // reference. If the set-up threw, the exception is thrown again here.
    ready.get_future().get();
  }
  ~CServer() {
    // Stopping the loop lets run() return, and the join then waits until the thread has closed the
    // connection. The members may only be destroyed after that, because the thread still uses
    // them.
    if (_loop) _loop->stop();
    _thread.join();
  }

  CDOService& vended() const { return *_vended; }
  // A new client connection of the server's transport.
  CConnectionRef newClientConnection() const {
    // The memory client is attached to the same server connection and run loop, so both transports
    // reach the same root object. The TCP port is open in either case and is simply not used here.
    if (_transport == ETransport::kMemory) return test::NewMemoryClient(_connection, _loop);
    return CConnection::NewClient(CSendPort::NewForIPv4("127.0.0.1", _port));
  }

 private:
  const ETransport _transport;
  std::thread _thread;
  CRunLoopRef _loop;
  CDOServiceRef _vended;  // outlives the connection whose root object it is
  CConnectionRef _connection;
  std::uint16_t _port = 0;
};

// One client connection with the PDOService proxy.
class CClient {
 public:
  explicit CClient(const CServer& server) : _connection(server.newClientConnection()) {
    // The time limits are set before the proxy is requested, so that every later step is bounded
    // and a server that does not answer fails the test instead of hanging it.
    _connection->setRequestTimeout(10);
    _connection->setReplyTimeout(10);
    _proxy = _connection->rootProxy();
    // The protocol tells the proxy the argument types and directions of each selector, and so
    // which arguments come back from a call.
    _proxy->setProtocol(PDOService::protocol());
  }
  // After close() this is a second invalidate on the same connection, which therefore has to
  // tolerate being invalidated twice.
  ~CClient() { _connection->invalidate(); }

  // Out and in-out arguments are written back into `arguments`, which is why it is not const. The
  // result is the error text, and a null text means that the call succeeded.
  CRemoteValue send(const char* selector, CRemoteArguments& arguments) {
    return _proxy->send(selector, arguments);
  }
  // A call with one out argument; `out` receives what came back.
  CRemoteValue sendOut(const char* selector, ERemoteType type, CRemoteValue& out) {
    // The argument starts as the zero value of its type, so a refused call that writes nothing
    // back leaves exactly that value.
    CRemoteArguments arguments{CRemoteValue::zero(type)};
    CRemoteValue result = send(selector, arguments);
    // Copied whether or not the call reported an error, so the caller's old value is lost in both
    // cases. Only an exception from send() leaves `out` alone.
    out = arguments[0];
    return result;
  }
  CRemoteValue authenticate(const char* key) {
    // A null key travels as a null text, not as an empty one, so the service sees the difference.
    CRemoteArguments arguments{key ? CRemoteValue::text(std::string(key))
                                   : CRemoteValue::nullText()};
    return send(PDOService::kAuthenticate, arguments);
  }
  void close() { _connection->invalidate(); }

 private:
  CConnectionRef _connection;
  CRemoteProxyRef _proxy;
};

// What a client does with an error text: rebuild the exception and throw it.
[[noreturn]] void rethrow(const CRemoteValue& result) {
  // The text is parsed into type, kind and message, and constructAndThrow picks the exception
  // class from them. It must not return, since this function is declared noreturn.
  CExceptionData data = CDOExceptionString(result.stringValue()).getData();
  CException::constructAndThrow(data, "", 0);
}

// The error a call returned, rebuilt as exception E; fails the test when it is not one.
template <class E>
CExceptionData rebuiltAs(const CRemoteValue& result) {
  // Failures are added without stopping, because the function has to return a value and the fatal
  // assertions need a void function. The default data returned then makes the caller's own checks
  // fail too.
  if (result.isNullText()) {
    ADD_FAILURE() << "the call succeeded";
    return {};
  }
  try {
    // The handler for E must come before the one for CException, its base, which would otherwise
    // catch every rebuilt exception and report a wrong class.
    rethrow(result);
  } catch (const E& e) {
    return e.getData();
  } catch (const CException& e) {
    ADD_FAILURE() << "rebuilt as another class: type " << e.getType() << " kind " << e.getKind()
                  << " '" << e.message() << "'";
  }
  return {};
}

void expectNotAuthenticated(const CRemoteValue& result, const char* selector) {
  CExceptionData data = rebuiltAs<CDOException>(result);
  EXPECT_EQ(data.kind, 0xFE010800u) << selector;
  EXPECT_EQ(data.message, "client not authenticated") << selector;
}

// Waits (bounded) until `condition` holds; the server notices connection deaths on its own
// thread.
bool eventually(const std::function<bool()>& condition) {
  // The steady clock is not affected by changes of the system time. The condition is tested before
  // the deadline, so one that already holds returns true at once; otherwise it is tried again
  // about every millisecond for up to ten seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Pairs a selector with the type that sendOut needs for the starting value. The table below holds
// only selectors that need authentication. The methods capture:withKey: and uncapture need it as
// well, but have other arguments and are sent separately.
struct OutCase {
  const char* selector;
  ERemoteType type;
};
// Every selector with one out argument, and whether it needs authentication.
const OutCase kAuthOutSelectors[] = {
    {PDOService::kCaptured, ERemoteType::kBool},     {PDOService::kBusy, ERemoteType::kBool},
    {PDOService::kNameSelector, ERemoteType::kText}, {PDOService::kKind, ERemoteType::kText},
    {PDOService::kDescription, ERemoteType::kText},  {PDOService::kAddress, ERemoteType::kText},
    {PDOService::kUniqueID, ERemoteType::kText},     {PDOService::kSessionID, ERemoteType::kText},
    {PDOService::kStatus, ERemoteType::kInt32},
};

// Members are destroyed in reverse order, so the server and its thread end before the service they
// call into. Each test gets its own pair, so a changed key, a capture or a set failure does not
// reach the next test.
class DOServiceTest : public ::testing::TestWithParam<ETransport> {
 protected:
  CTestService service;
  CServer server{&service, GetParam()};
};

}  // namespace

TEST_P(DOServiceTest, ProtectedMethodsAreRefusedBeforeAuthenticateAndWriteNothing) {
  CClient client(server);
  for (const OutCase& c : kAuthOutSelectors) {
    // The text is replaced by what sendOut brings back, so the check below sees the argument after
    // the call and not this starting value.
    CRemoteValue out = CRemoteValue::text(std::string("untouched"));
    expectNotAuthenticated(client.sendOut(c.selector, c.type, out), c.selector);
    EXPECT_EQ(out, CRemoteValue::zero(c.type)) << c.selector;  // nothing written back
  }
  CRemoteArguments uncapture;
  expectNotAuthenticated(client.send(PDOService::kUncapture, uncapture), "uncapture");
  // The key is an in-out argument, so unlike a pure out argument it carries a value that a refused
  // call must return unchanged.
  CRemoteArguments capture{CRemoteValue::int64(0), CRemoteValue::text(std::string("mine"))};
  expectNotAuthenticated(client.send(PDOService::kCaptureWithKey, capture), "capture:withKey:");
  EXPECT_EQ(capture[1].textValue(), "mine");  // the in-out key returns as it was sent
  // -1 is the starting value of the test service, and any capture that got through would have
  // replaced it, here with 0.
  EXPECT_EQ(service.captureSeconds(), -1);    // the service was never asked
}

TEST_P(DOServiceTest, OpenMethodsAreAnsweredOnAnyConnection) {
  // The activity is set before the client connects, and the client never authenticates, so every
  // answer in this test comes from a method that is open to anyone.
  service.setActivity(new CDOServiceStatus(IDOServiceStatus::State(2), IDOServiceStatus::Stage(1),
                                           40.0, 12.0, CSTR("Copying"), nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr));
  CClient client(server);
  CRemoteValue out;
  EXPECT_TRUE(client.sendOut(PDOService::kInfo, ERemoteType::kText, out).isNullText());
  EXPECT_TRUE(out.isNullText());  // the service has no information: nil, not ""
  EXPECT_TRUE(client.sendOut(PDOService::kCurrentActivity, ERemoteType::kText, out).isNullText());
  // The activity travels as XML text. It is read into a record of zeros, and since a text without
  // a record would leave those zeros in place, the checks below fail if the text is wrong.
  CDOServiceStatusRef record =
      new CDOServiceStatus(IDOServiceStatus::State(0), IDOServiceStatus::Stage(0), 0, 0, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  record->fromXMLString(out.stringValue());
  EXPECT_EQ(record->state(), 2);
  EXPECT_EQ(record->stage(), 1);
  // 40.0 is written as 40.000000 and reads back exactly, so an exact comparison is enough.
  EXPECT_EQ(record->percentComplete(), 40.0);
  EXPECT_EQ(record->displayMessage()->getStringRef(), "Copying");
  EXPECT_TRUE(
      client.sendOut(PDOService::kServiceSingleUserMode, ERemoteType::kBool, out).isNullText());
  EXPECT_TRUE(out.boolValue());
  EXPECT_TRUE(
      client.sendOut(PDOService::kServiceSingleUserID, ERemoteType::kInt32, out).isNullText());
  EXPECT_EQ(out.int32Value(), 501);
}

TEST_P(DOServiceTest, CurrentActivityOfAServiceWithoutOneIsTheEmptyText) {
  CClient client(server);
  CRemoteValue out;
  EXPECT_TRUE(client.sendOut(PDOService::kCurrentActivity, ERemoteType::kText, out).isNullText());
  // Without an activity the answer is an empty text, not a null one, in contrast to info:. A
  // client can thus pass it straight to fromXMLString, which leaves its record as it was.
  ASSERT_FALSE(out.isNullText());
  EXPECT_EQ(out.textValue(), "");
}

TEST_P(DOServiceTest, WrongKeyComesBackAsAccessKeyMismatchAndDoesNotAuthenticate) {
  CClient client(server);
  // The null key reaches the service as null and is compared as "", so it is refused like the
  // others. The cast gives all the elements of the list one type, without which the list could not
  // be deduced.
  for (const char* key : {"wrong", "", static_cast<const char*>(nullptr)}) {
    CExceptionData data = rebuiltAs<CDOException>(client.authenticate(key));
    EXPECT_EQ(data.kind, 0xFE011400u);
    EXPECT_EQ(data.message, "access key mismatch");
  }
  CRemoteValue out;
  // Repeated failures must not leave the connection half accepted: a protected method is still
  // refused and the count stays at zero.
  expectNotAuthenticated(client.sendOut(PDOService::kNameSelector, ERemoteType::kText, out),
                         "name:");
  EXPECT_EQ(server.vended().authenticatedConnectionCount(), 0u);
}

TEST_P(DOServiceTest, AfterAuthenticateEverySelectorWritesBackItsResult) {
  CClient client(server);
  ASSERT_TRUE(client.authenticate("secret").isNullText());

  struct Expected {
    const char* selector;
    ERemoteType type;
    CRemoteValue value;
  };
  // The table mixes protected and open selectors, to show that authentication does not change what
  // the open ones answer. info: still gives null, because the service has none.
  const Expected expected[] = {
      {PDOService::kCaptured, ERemoteType::kBool, CRemoteValue::boolean(false)},
      {PDOService::kBusy, ERemoteType::kBool, CRemoteValue::boolean(true)},
      {PDOService::kNameSelector, ERemoteType::kText,
       CRemoteValue::text(std::string("render-node"))},
      {PDOService::kKind, ERemoteType::kText, CRemoteValue::text(std::string("renderer"))},
      {PDOService::kDescription, ERemoteType::kText,
       CRemoteValue::text(std::string("renders frames"))},
      {PDOService::kAddress, ERemoteType::kText,
       CRemoteValue::text(std::string("tcp://127.0.0.1:7000"))},
      {PDOService::kUniqueID, ERemoteType::kText,
       CRemoteValue::text(std::string("0F2A1C3E-0000-4000-8000-000000000001"))},
      {PDOService::kSessionID, ERemoteType::kText,
       CRemoteValue::text(std::string("0F2A1C3E-0000-4000-8000-000000000002"))},
      {PDOService::kStatus, ERemoteType::kInt32, CRemoteValue::int32(10)},
      {PDOService::kInfo, ERemoteType::kText, CRemoteValue::nullText()},
      {PDOService::kServiceSingleUserMode, ERemoteType::kBool, CRemoteValue::boolean(true)},
      {PDOService::kServiceSingleUserID, ERemoteType::kInt32, CRemoteValue::int32(501)},
  };
  // A null result says that the call succeeded, and the comparison then covers both the type and
  // the value that came back.
  for (const Expected& e : expected) {
    CRemoteValue out;
    EXPECT_TRUE(client.sendOut(e.selector, e.type, out).isNullText()) << e.selector;
    EXPECT_EQ(out, e.value) << e.selector;
  }

  // capture:withKey: with a nil key writes back the key the service generated.
  CRemoteArguments capture{CRemoteValue::int64(30), CRemoteValue::nullText()};
  EXPECT_TRUE(client.send(PDOService::kCaptureWithKey, capture).isNullText());
  EXPECT_EQ(capture[1].textValue(), "generated-key");
  // Shows that the seconds reached the service together with the null key.
  EXPECT_EQ(service.captureSeconds(), 30);
  CRemoteValue out;
  client.sendOut(PDOService::kCaptured, ERemoteType::kBool, out);
  EXPECT_TRUE(out.boolValue());
  // With a key, that key is the one in force.
  capture = {CRemoteValue::int64(0), CRemoteValue::text(std::string("my-key"))};
  // The arguments were filled anew because the previous call had written "generated-key" into the
  // second one. This capture comes without an uncapture in between and replaces the key.
  EXPECT_TRUE(client.send(PDOService::kCaptureWithKey, capture).isNullText());
  EXPECT_EQ(capture[1].textValue(), "my-key");
  CRemoteArguments none;
  EXPECT_TRUE(client.send(PDOService::kUncapture, none).isNullText());
  client.sendOut(PDOService::kCaptured, ERemoteType::kBool, out);
  EXPECT_FALSE(out.boolValue());
}

TEST_P(DOServiceTest, NullTextsAndAMissingAddress) {
  CClient client(server);
  ASSERT_TRUE(client.authenticate("secret").isNullText());

  // A null name must arrive as a null text without being reported as an error, whereas the missing
  // address further down is an error.
  service.setName(nullptr);
  CRemoteValue out = CRemoteValue::text(std::string("x"));
  EXPECT_TRUE(client.sendOut(PDOService::kNameSelector, ERemoteType::kText, out).isNullText());
  EXPECT_TRUE(out.isNullText());

  // A service without an address meets the null-reference report; it travels as its text.
  service.setAddress(nullptr);
  // The exception is rebuilt as CNullPointerException, so its class survives the trip as text, not
  // just its message.
  CExceptionData data = rebuiltAs<ostrix::CNullPointerException>(
      client.sendOut(PDOService::kAddress, ERemoteType::kText, out));
  EXPECT_EQ(data.type, CException::kNullPointerException);
  EXPECT_EQ(data.message, "Error: CURL is null!");
}

TEST_P(DOServiceTest, ExceptionsOfEveryKindComeBackIntact) {
  CClient client(server);
  // Authentication comes before any failure is set, because authenticate also runs the failure and
  // could not succeed afterwards.
  ASSERT_TRUE(client.authenticate("secret").isNullText());

  struct Case {
    const char* what;
    std::function<void()> raise;
    std::int32_t type;
    std::uint32_t kind;
    const char* message;
  };
  // The service family is told by its kind, with type 0; the other cases have a type and kind 0. A
  // standard exception becomes the unknown type with its what() text, and a thrown value of no
  // exception class, such as 42, gets the fixed text "unknown exception".
  const Case cases[] = {
      {"parameter", [] { throw ostrix::CParamException("bad argument 7"); },
       CException::kParamException, 0, "bad argument 7"},
      {"null pointer", [] { throw ostrix::CNullPointerException("Error: job is null!"); },
       CException::kNullPointerException, 0, "Error: job is null!"},
      {"platform wrapped", [] { throw ostrix::MakeNSException("NSRangeException", "index 4"); },
       CException::kNSException, 0, "NSException raised by 'NSRangeException', reason = 'index 4'"},
      {"unknown", [] { throw ostrix::CUnknownException("opaque"); }, CException::kUnknownException,
       0, "opaque"},
      {"service kind", [] { CDOException::Raise(kDOServerNotPublished); }, 0, 0xFE010E00,
       "server not published"},
      {"standard exception", [] { throw std::runtime_error("disk full"); },
       CException::kUnknownException, 0, "disk full"},
      {"not an exception class", [] { throw 42; }, CException::kUnknownException, 0,
       "unknown exception"},
  };
  for (const Case& c : cases) {
    // Replaces the failure of the previous case, so nothing has to be cleared between the rounds.
    service.failWith(c.raise);
    CRemoteValue out;
    CRemoteValue result = client.sendOut(PDOService::kNameSelector, ERemoteType::kText, out);
    EXPECT_TRUE(out.isNullText()) << c.what;  // nothing written back
    CExceptionData data;
    // The handler that runs shows which class was rebuilt, and each one checks that this class
    // belongs to the case. The CException handler comes last because, as the base class, it would
    // catch the others.
    try {
      rethrow(result);
    } catch (const CDOException& e) {
      EXPECT_NE(c.kind, 0u) << c.what << ": only the service family comes back as CDOException";
      data = e.getData();
    } catch (const ostrix::CParamException& e) {
      data = e.getData();
      EXPECT_EQ(c.type, CException::kParamException) << c.what;
    } catch (const ostrix::CNullPointerException& e) {
      data = e.getData();
      EXPECT_EQ(c.type, CException::kNullPointerException) << c.what;
    } catch (const ostrix::CNSException& e) {
      data = e.getData();
      EXPECT_EQ(c.type, CException::kNSException) << c.what;
    } catch (const ostrix::CUnknownException& e) {
      data = e.getData();
      EXPECT_EQ(c.type, CException::kUnknownException) << c.what;
    } catch (const CException& e) {
      ADD_FAILURE() << c.what << ": rebuilt as a plain CException";
      data = e.getData();
    }
    EXPECT_EQ(data.type, c.type) << c.what;
    EXPECT_EQ(data.kind, c.kind) << c.what;
    EXPECT_EQ(data.message, c.message) << c.what;
  }
  // Clearing is needed only before calls that should succeed; the next failure would replace this
  // one anyway.
  service.failWith(nullptr);

  // The in-out key of a failed capture returns as it was sent.
  service.failWith([] { CDOException::Raise(kDOCaptureKeyMismatch); });
  CRemoteArguments capture{CRemoteValue::int64(0), CRemoteValue::text(std::string("sent"))};
  CExceptionData data = rebuiltAs<CDOException>(client.send(PDOService::kCaptureWithKey, capture));
  // A capture that fails in the service reports its own kind, which differs from the 0xFE010800 of
  // a client that was refused before the service was asked.
  EXPECT_EQ(data.kind, 0xFE011500u);
  EXPECT_EQ(capture[1].textValue(), "sent");
  service.failWith(nullptr);
}

TEST_P(DOServiceTest, PlatformExceptionsAreCarriedByTheConnectionNotAsText) {
  CClient client(server);
  service.failWith(
      [] { throw CPlatformException(CPlatformException::kGenericException, "runtime refused"); });
  CRemoteValue out;
  try {
    // The exception leaves send() itself, so there is no error text to rebuild and `out` is not
    // assigned.
    client.sendOut(PDOService::kInfo, ERemoteType::kText, out);
    ADD_FAILURE() << "the call returned";
  } catch (const CPlatformException& e) {
    EXPECT_EQ(e.name(), CPlatformException::kGenericException);
    EXPECT_EQ(e.reason(), "runtime refused");
  }
  service.failWith(nullptr);
  // The connection survives the exception: once the failure is cleared, the same client gets an
  // answer again.
  EXPECT_TRUE(client.sendOut(PDOService::kInfo, ERemoteType::kText, out).isNullText());
}

TEST_P(DOServiceTest, AuthenticatedConnectionOutlivesAKeyChangeNewOneNeedsTheNewKey) {
  CClient first(server);
  ASSERT_TRUE(first.authenticate("secret").isNullText());
  // The key is compared only when authenticate is called, so changing it does not affect a
  // connection that has already been accepted.
  service.setAccessKey("changed");

  CRemoteValue out;
  EXPECT_TRUE(first.sendOut(PDOService::kNameSelector, ERemoteType::kText, out).isNullText());
  EXPECT_EQ(out.textValue(), "render-node");

  CClient second(server);
  expectNotAuthenticated(second.sendOut(PDOService::kNameSelector, ERemoteType::kText, out),
                         "name:");
  // The old key is refused on the new connection, and the failed attempt does not prevent the
  // success with the new key on the next line.
  EXPECT_EQ(rebuiltAs<CDOException>(second.authenticate("secret")).kind, 0xFE011400u);
  ASSERT_TRUE(second.authenticate("changed").isNullText());
  EXPECT_TRUE(second.sendOut(PDOService::kNameSelector, ERemoteType::kText, out).isNullText());
  // A failed authenticate does not undo an earlier success.
  EXPECT_EQ(rebuiltAs<CDOException>(first.authenticate("secret")).kind, 0xFE011400u);
  EXPECT_TRUE(first.sendOut(PDOService::kStatus, ERemoteType::kInt32, out).isNullText());
  // Both connections count once each. The refused second authenticate of the first client neither
  // removed its entry nor added another.
  EXPECT_EQ(server.vended().authenticatedConnectionCount(), 2u);
}

TEST_P(DOServiceTest, ConnectionDeathDropsItsAuthentication) {
  CClient first(server);
  CClient second(server);
  ASSERT_TRUE(first.authenticate("secret").isNullText());
  ASSERT_TRUE(second.authenticate("secret").isNullText());
  // No waiting is needed here, because each authenticate has already been answered and so the
  // server has recorded it.
  EXPECT_EQ(server.vended().authenticatedConnectionCount(), 2u);

  first.close();
  // Closing returns to the test before the server has necessarily noticed, so the count is polled
  // until it drops from 2 to 1.
  EXPECT_TRUE(eventually([&] { return server.vended().authenticatedConnectionCount() == 1; }));
  // The other connection is still authenticated; a new one is not.
  CRemoteValue out;
  EXPECT_TRUE(second.sendOut(PDOService::kNameSelector, ERemoteType::kText, out).isNullText());
  // A connection opened after the death of an authenticated one must not inherit its standing,
  // even if the server were to reuse the place of the old one.
  CClient third(server);
  expectNotAuthenticated(third.sendOut(PDOService::kNameSelector, ERemoteType::kText, out),
                         "name:");

  second.close();
  // The third client is still open at this point, but it never authenticated and so does not
  // count.
  EXPECT_TRUE(eventually([&] { return server.vended().authenticatedConnectionCount() == 0; }));
}

// Runs each TEST_P above once per transport, with "TCP" or "Memory" as the end of the test's name.
INSTANTIATE_TEST_SUITE_P(Transports, DOServiceTest,
                         ::testing::Values(ETransport::kTCP, ETransport::kMemory), TransportName);

// Outside a dispatched call there is no calling connection: nothing counts as authenticated.
TEST(DOService, OutsideAConnectionOnlyOpenMethodsAreAnswered) {
  CTestService service;
  CDOServiceRef vended = CDOService::New(&service);
  DOString text;
  // Called directly, a method returns its error as a text reference, null on success, and puts its
  // answer into the DOString. These are the same results that a client receives through the proxy.
  CStringRef error = vended->name(text);
  ASSERT_TRUE(error);
  EXPECT_EQ(CDOExceptionString(error).getData().kind, 0xFE010800u);
  EXPECT_TRUE(text.text.isNull());

  // The correct key gives no error, but there is no connection to remember, so the count stays at
  // zero and the protected methods would still refuse.
  EXPECT_FALSE(vended->authenticate("secret"));
  EXPECT_EQ(vended->authenticatedConnectionCount(), 0u);
  // No error is returned, and the missing activity again gives the empty text.
  EXPECT_FALSE(vended->currentActivity(text));
  EXPECT_EQ(text.text->getStringRef(), "");
}

TEST(DOService, WithoutAServiceEveryCallReportsANullService) {
  // A null service is accepted on creation and is reported only when a call needs it. The test
  // uses info: because it is open, so the authentication check cannot answer first.
  CDOServiceRef vended = CDOService::New(nullptr);
  DOString text;
  CStringRef error = vended->info(text);
  ASSERT_TRUE(error);
  CExceptionData data = CDOExceptionString(error).getData();
  EXPECT_EQ(data.type, CException::kNullPointerException);
  EXPECT_EQ(data.message, "Error: service is null!");
}

TEST(PDOService, DeclaresTheSixteenSelectorsWithTheirDirections) {
  using D = ERemoteDirection;
  using T = ERemoteType;
  struct Declaration {
    const char* selector;
    std::vector<CRemoteArgument> arguments;
    bool auth;
  };
  // The order is part of the contract: a method's index is its position here, and the same number
  // is used as PDOService::EMethod.
  const Declaration expected[] = {
      {"authenticate:", {{D::kIn, T::kText}}, false},
      {"capture:withKey:", {{D::kIn, T::kInt64}, {D::kInOut, T::kText}}, true},
      {"uncapture", {}, true},
      {"captured:", {{D::kOut, T::kBool}}, true},
      {"busy:", {{D::kOut, T::kBool}}, true},
      {"name:", {{D::kOut, T::kText}}, true},
      {"kind:", {{D::kOut, T::kText}}, true},
      {"description:", {{D::kOut, T::kText}}, true},
      {"address:", {{D::kOut, T::kText}}, true},
      {"uniqueID:", {{D::kOut, T::kText}}, true},
      {"sessionID:", {{D::kOut, T::kText}}, true},
      {"status:", {{D::kOut, T::kInt32}}, true},
      {"info:", {{D::kOut, T::kText}}, false},
      {"currentActivity:", {{D::kOut, T::kText}}, false},
      {"serviceSingleUserMode:", {{D::kOut, T::kBool}}, false},
      {"serviceSingleUserID:", {{D::kOut, T::kInt32}}, false},
  };
  const CRemoteProtocol& protocol = *PDOService::protocol();
  // Must stop the test on a difference, because the loop indexes both lists with the same counter.
  // The check on the argument counts below is fatal for the same reason.
  ASSERT_EQ(protocol.methods().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const CRemoteMethod& method = protocol.methods()[i];
    EXPECT_EQ(method.selector(), expected[i].selector);
    EXPECT_EQ(method.index(), i);
    ASSERT_EQ(method.arguments().size(), expected[i].arguments.size()) << method.selector();
    for (std::size_t a = 0; a < method.arguments().size(); ++a) {
      EXPECT_EQ(method.arguments()[a].direction, expected[i].arguments[a].direction)
          << method.selector();
      EXPECT_EQ(method.arguments()[a].type, expected[i].arguments[a].type) << method.selector();
    }
    // The position is cast to EMethod, so this also fails if the enumeration and the declarations
    // are ordered differently.
    EXPECT_EQ(PDOService::needsAuthentication(PDOService::EMethod(i)), expected[i].auth)
        << method.selector();
  }
  // An extended protocol keeps the sixteen at their positions.
  CRemoteProtocolRef extended = CRemoteProtocol::New("PExtended");
  PDOService::declareInto(*extended);
  extended->declare("doQuery:", {{D::kInOut, T::kText}});
  // The first sixteen methods take the indexes 0 to 15, so the next one declared gets 16.
  EXPECT_EQ(extended->find("doQuery:")->index(), 16u);
  EXPECT_EQ(extended->find("status:")->index(), std::size_t(PDOService::kStatusMethod));
  // A second declaration into the same protocol is rejected, so declareInto may be called only
  // once for each protocol.
  EXPECT_THROW(PDOService::declareInto(*extended), ostrix::CParamException);
}

TEST(CDOException, FamilyKindsAreRebuiltAsCDOException) {
  struct Case {
    CExceptionData data;
    bool family;
  };
  // The family is the range from 0xFE010000 to 0xFE01FFFF, both ends included, that is, every kind
  // whose upper sixteen bits are 0xFE01. 0xFE00FFFF and 0xFE020000 lie one step outside it and
  // must be rebuilt as another class.
  const Case cases[] = {
      {{0, 0xFE010000, "lowest"}, true},  {{0, 0xFE011600, "capture key mismatch"}, true},
      {{0, 0xFE01FFFF, "highest"}, true}, {{0, 0xFE00FFFF, "below"}, false},
      {{0, 0xFE020000, "above"}, false},
  };
  for (const Case& c : cases) {
    try {
      // The type is 0 in every case, so the kind alone decides which class is thrown.
      CException::constructAndThrow(c.data, "", 0);
    } catch (const CDOException& e) {
      EXPECT_TRUE(c.family) << std::hex << c.data.kind;
      EXPECT_EQ(e.getKind(), c.data.kind);
      EXPECT_EQ(e.message(), c.data.message);
    } catch (const CException& e) {
      // CDOException is caught above, so reaching this handler means that another class was built,
      // which is right only for kinds outside the family. The kind must be kept there too.
      EXPECT_FALSE(c.family) << std::hex << c.data.kind;
      EXPECT_EQ(e.getKind(), c.data.kind);
    }
  }
}

TEST(CDOException, RowsCarryTheirKindAndMessage) {
  struct Case {
    CDOErrorKind row;
    std::uint32_t kind;
    const char* message;
  };
  // A kind does not identify a row by itself: kDONoReceivePort and kDONilSendPort share 0xFE010300
  // and differ only in their message. The messages are compared letter by letter, so changing a
  // text in the table also means changing it here.
  const Case cases[] = {
      {kDOUnsupportedConnectionProtocol, 0xFE010200, "unsupported conection protocol"},
      {kDONoReceivePort, 0xFE010300, "no receive port"},
      {kDONilSendPort, 0xFE010300, "nil sendPort"},
      {kDOServerConnectionFailure, 0xFE010B00, "connection failure"},
      {kDOCaptureKeyMismatchProtected, 0xFE011600, "capture key mismatch"},
  };
  for (const Case& c : cases) {
    try {
      CDOException::Raise(c.row);
    } catch (const CDOException& e) {
      EXPECT_EQ(e.getKind(), c.kind);
      // Rows of this family carry type 0, which matches the service case in the round trip test
      // above.
      EXPECT_EQ(e.getType(), 0);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}
