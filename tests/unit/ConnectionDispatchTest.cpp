// Dispatch of selectors, arguments and errors through a connection whose bytes travel in memory
// (no sockets), and the wire format beneath it: frames, values, malformed input.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

#include "Platform/CConnection.h"
#include "Platform/CFrameDecoder.h"
#include "Platform/CFrameOutput.h"
#include "Platform/CNotificationCenter.h"
#include "Platform/CPlatformException.h"
#include "Platform/CRemoteProtocol.h"
#include "Platform/CRemoteSession.h"
#include "Platform/CReplyBudget.h"
#include "Platform/CWireFormat.h"
#include "Platform/IByteChannel.h"
#include "Platform/IRemoteObject.h"

using namespace kavra;
using D = ERemoteDirection;
using T = ERemoteType;

namespace {

// --- an in-memory transport: the client's bytes go straight into a server session -------

struct MemoryState {
  // Not owned: it points at the fixture's `root`, which is declared before the state and so
  // destroyed after it.
  IRemoteObject* root = nullptr;
  std::size_t maxFrameSize = CConnection::kDefaultMaxFrameSize;
  // The server half of the transport. The channel factory replaces it whenever it opens a channel,
  // so bytes left over from an earlier channel cannot leak into a new one.
  std::unique_ptr<CRemoteSession> session;
  // Replies waiting for the client are in `toClient`, which receive() drains from the front.
  // `held` collects them instead while `hold` is set, until a test moves them over by hand.
  std::vector<std::uint8_t> toClient, held;
  // `hold` makes a reply miss its call, which the client sees as a time-out. `serverClosed` makes
  // send() throw, and receive() report the end once the bytes already produced have been read.
  bool hold = false, serverClosed = false;
  // Counts the channels opened by the fixture's factory, so that a test can prove a dead
  // connection does not open another.
  int sessions = 0;
};

// Runs the server inside the client's send(): the request is decoded, performed and answered on
// the caller's stack, and the reply is already waiting when receive() is called. No thread or lock
// is involved, which makes the order of events the same in every run.
class MemoryChannel final : public IByteChannel {
 public:
  explicit MemoryChannel(std::shared_ptr<MemoryState> s) : _s(std::move(s)) {}
  // The deadline is ignored because nothing here can block.
  void send(std::span<const std::uint8_t> bytes, Clock::time_point) override {
    if (_s->serverClosed)
      throw CPlatformException(CPlatformException::kPortSendException, "memory peer closed");
    _s->session->input().append(bytes.data(), bytes.size());
    CFrameOutput produced;
    // Closing only sets the flag; the bytes produced by the same step are still queued below, so a
    // last reply reaches the client before the end of the stream does.
    if (_s->session->process(_s->root, nullptr, produced) == CRemoteSession::EOutcome::kClose)
      _s->serverClosed = true;
    produced.appendTo(_s->hold ? _s->held : _s->toClient);
  }
  std::size_t receive(std::span<std::uint8_t> buffer, Clock::time_point) override {
    // Waiting bytes come before the closed flag: testing the flag first would lose what the server
    // wrote before closing.
    if (_s->toClient.empty()) {
      // Zero bytes stand for the end of the stream, as opposed to the time-out raised below while
      // the peer is still open.
      if (_s->serverClosed) return 0;
      // Nothing more can arrive while the caller waits: memory has no other thread.
      throw CPlatformException(CPlatformException::kPortTimeoutException, "no reply in memory");
    }
    // Hand out a few bytes at a time, so that frames arrive cut up as on a socket.
    const std::size_t n = std::min({buffer.size(), _s->toClient.size(), std::size_t(7)});
    // With at most 7 bytes a call, a 20-byte reply arrives as 7, 7 and 6, so even its header of
    // length, type and request number is split between reads.
    std::memcpy(buffer.data(), _s->toClient.data(), n);
    _s->toClient.erase(_s->toClient.begin(), _s->toClient.begin() + long(n));
    return n;
  }
  // Nothing ever waits inside this channel, so there is no one to wake.
  void interrupt() noexcept override {}
  void close() noexcept override {}
  std::string description() const override { return "memory"; }

 private:
  // Shared with the fixture, so that a test can still inspect or alter the state after the
  // connection has dropped its channel.
  std::shared_ptr<MemoryState> _s;
};

// --- a small root object ----------------------------------------------------------------

CRemoteProtocolRef TestProtocol() {
  // Each call builds a new object. The root object and the client's proxy therefore hold separate
  // protocols, and a test can change what the client believes without touching the server.
  auto p = CRemoteProtocol::New("PTest");
  // A selector needs as many parameters as it has colons, or declare() throws; `throwStd` has
  // neither. The three directions and four value types used here cover the argument handling on
  // both sides.
  p->declare("echo:into:", {{D::kIn, T::kText}, {D::kOut, T::kText}})
      .declare("reverse:", {{D::kInOut, T::kText}})
      .declare("add:to:sum:", {{D::kIn, T::kInt32}, {D::kIn, T::kInt64}, {D::kOut, T::kInt64}})
      .declare("flip:", {{D::kInOut, T::kBool}})
      .declare("echoInt:into:", {{D::kIn, T::kInt32}, {D::kOut, T::kInt32}})
      .declare("echoLong:into:", {{D::kIn, T::kInt64}, {D::kOut, T::kInt64}})
      .declare("fail:", {{D::kIn, T::kText}})
      .declare("raise:", {{D::kIn, T::kText}})
      .declare("throwStd", {})
      .declare("badWrite:", {{D::kOut, T::kInt32}})
      .declare("bigReply:into:", {{D::kIn, T::kInt32}, {D::kOut, T::kText}});
  return p;
}

// The server's end of the calls. It picks the behaviour by selector text, writes out and in-out
// values into the argument slots, and returns null text for success or a text for an error.
class TestRoot : public IRemoteObject {
 public:
  TestRoot() : _protocol(TestProtocol()) {}
  const CRemoteProtocol& remoteProtocol() const override { return *_protocol; }
  // `a` has one slot for each declared parameter, out parameters included, so a result is written
  // at the parameter's own index: the sum of `add:to:sum:` goes to a[2].
  CRemoteValue performSelector(const CRemoteMethod& m, CRemoteArguments& a) override {
    // Counted before the dispatch, so calls that go on to throw count too. A test that finds zero
    // knows that the request was refused before it got here.
    ++calls;
    const std::string& s = m.selector();
    if (s == "echo:into:") a[1] = a[0];
    else if (s == "reverse:") {
      // Reverses bytes, not characters, so only ASCII texts come back well-formed: the two bytes
      // of an é would be swapped into invalid UTF-8. A null text is left null.
      if (!a[0].isNullText()) a[0] = CRemoteValue::text(std::string(a[0].textValue().rbegin(), a[0].textValue().rend()));
    } else if (s == "add:to:sum:") a[2] = CRemoteValue::int64(a[0].int32Value() + a[1].int64Value());
    else if (s == "flip:") a[0] = CRemoteValue::boolean(!a[0].boolValue());
    else if (s == "echoInt:into:" || s == "echoLong:into:") a[1] = a[0];
    else if (s == "fail:") return CRemoteValue::text("error: " + a[0].textValue());
    else if (s == "raise:") throw CPlatformException("TestException", a[0].textValue());
    else if (s == "throwStd") throw std::runtime_error("plain failure");
    else if (s == "badWrite:") a[0] = CRemoteValue::text("not an int");
    else if (s == "bigReply:into:") a[1] = CRemoteValue::text(std::string(std::size_t(a[0].int32Value()), 'x'));
    return CRemoteValue::nullText();
  }
  int calls = 0;

 private:
  CRemoteProtocolRef _protocol;
};

// Joins a client connection to a TestRoot through the memory transport and counts the death
// notices of that connection. Tests steer the peer through `state` and read the effects from
// `root.calls`, `deaths` and the arguments.
class ConnectionDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be set before the first request, since the channel passes this pointer to the session
    // with each batch of bytes.
    state->root = &root;
    // The factory captures the shared state by value, not the fixture, so it stays usable for as
    // long as the connection keeps it.
    connection = CConnection::NewClientOnChannel(
        [s = state](IByteChannel::Clock::time_point) -> std::unique_ptr<IByteChannel> {
          s->session = std::make_unique<CRemoteSession>(s->maxFrameSize);
          ++s->sessions;
          return std::make_unique<MemoryChannel>(s);
        },
        "memory");
    proxy = connection->rootProxy();
    // Without a protocol on the client's side a call is refused before it is sent, as
    // NoProtocolNoCall checks.
    proxy->setProtocol(TestProtocol());
    // Registered for this connection only, so the death of another connection in the process does
    // not change `deaths`.
    deathObserver = CNotificationCenter::defaultCenter().addObserver(
        CConnection::kConnectionDidDieNotification, connection.get(),
        [this](const CNotification&) { ++deaths; });
  }
  // The default center outlives the fixture and the observer captures `this`; left registered, it
  // could write to a destroyed test when a later notice arrives.
  void TearDown() override { CNotificationCenter::defaultCenter().removeObserver(deathObserver); }

  // The exception a call raises, or a CPlatformException named "none".
  CPlatformException callFailure(std::string_view selector, CRemoteArguments& args) {
    try {
      // rootProxy() is called inside the try because it throws by itself once the connection is
      // dead. Tests that set a protocol through `proxy` count on it applying to this proxy as
      // well.
      connection->rootProxy()->send(selector, args);
    } catch (const CPlatformException& e) {
      return e;
    }
    return CPlatformException("none", "");
  }

  // Declared first and so destroyed last, after the state and the connection that can lead to it.
  TestRoot root;
  std::shared_ptr<MemoryState> state = std::make_shared<MemoryState>();
  CConnectionRef connection;
  CRemoteProxyRef proxy;
  CNotificationCenter::ObserverID deathObserver = 0;
  int deaths = 0;
};

}  // namespace

TEST_F(ConnectionDispatch, EveryValueTypeTravelsBothWays) {
  // Null and empty are separate cases because they travel under different tags, 0 and 1. The
  // fourth text has sequences of two and four bytes.
  const CRemoteValue texts[] = {CRemoteValue::nullText(), CRemoteValue::text(""),
                                CRemoteValue::text("plain"),
                                CRemoteValue::text("\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"),
                                CRemoteValue::text(std::string(5000, 'z'))};
  for (const auto& v : texts) {
    // The out parameter needs a slot of its declared type even though its value is not sent; the
    // placeholder shows whether the reply really overwrote it.
    CRemoteArguments args{v, CRemoteValue::text("placeholder")};
    EXPECT_TRUE(proxy->send("echo:into:", args).isNullText());
    EXPECT_EQ(args[1], v);
    EXPECT_EQ(args[0], v);  // in arguments are left as they were
  }
  for (std::int32_t i : {0, 1, -1, INT32_MIN, INT32_MAX}) {
    // The 7 is none of the values under test, so a slot that the reply failed to fill would fail
    // the comparison.
    CRemoteArguments args{CRemoteValue::int32(i), CRemoteValue::int32(7)};
    proxy->send("echoInt:into:", args);
    EXPECT_EQ(args[1].int32Value(), i);
  }
  // 1 << 40 has its only set bit above the low 32, so a value squeezed through 32 bits would come
  // back as 0.
  for (std::int64_t i : {std::int64_t(0), std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max(), std::int64_t(1) << 40}) {
    CRemoteArguments args{CRemoteValue::int64(i), CRemoteValue::int64(7)};
    proxy->send("echoLong:into:", args);
    EXPECT_EQ(args[1].int64Value(), i);
  }
  for (bool b : {false, true}) {
    CRemoteArguments args{CRemoteValue::boolean(b)};
    proxy->send("flip:", args);
    EXPECT_EQ(args[0].boolValue(), !b);
  }
}

TEST_F(ConnectionDispatch, InOutAndMixedArgumentsComeBackInPlace) {
  CRemoteArguments args{CRemoteValue::text("abc")};
  proxy->send("reverse:", args);
  EXPECT_EQ(args[0].textValue(), "cba");
  // 2^33 - 5 is 8589934587, which does not fit in 32 bits: the sum is right only if the int32 is
  // widened with its sign and the result travels as an int64.
  CRemoteArguments sum{CRemoteValue::int32(-5), CRemoteValue::int64(std::int64_t(1) << 33),
                       CRemoteValue::int64(0)};
  proxy->send("add:to:sum:", sum);
  EXPECT_EQ(sum[2].int64Value(), (std::int64_t(1) << 33) - 5);
}

TEST_F(ConnectionDispatch, ResultIsNilOrTheErrorText) {
  CRemoteArguments args{CRemoteValue::text("bad key")};
  // An error that the root object returns is an ordinary result for the caller; only a thrown one
  // becomes an exception, as the next test shows.
  EXPECT_EQ(proxy->send("fail:", args).textValue(), "error: bad key");
  CRemoteArguments ok{CRemoteValue::text("x")};
  EXPECT_TRUE(proxy->send("reverse:", ok).isNullText());
}

TEST_F(ConnectionDispatch, ExceptionsOfTheRootObjectComeBackAsPlatformExceptions) {
  CRemoteArguments args{CRemoteValue::text("why not")};
  auto e = callFailure("raise:", args);
  EXPECT_EQ(e.name(), "TestException");
  EXPECT_EQ(e.reason(), "why not");
  EXPECT_EQ(std::string(e.toNSException().what()),
            "NSException raised by 'TestException', reason = 'why not'");
  CRemoteArguments none;
  // An exception that is not a CPlatformException has no name to carry over, so it arrives under
  // the generic name with its what() text as the reason.
  e = callFailure("throwStd", none);
  EXPECT_EQ(e.name(), CPlatformException::kGenericException);
  EXPECT_EQ(e.reason(), "plain failure");
  EXPECT_TRUE(connection->isValid());  // a raised call leaves the connection usable
  EXPECT_EQ(deaths, 0);
}

TEST_F(ConnectionDispatch, CallsTheProtocolRefusesAreNotSent) {
  struct Case {
    const char* selector;
    CRemoteArguments args;
  };
  // In the last case 0xC3 announces a two-byte sequence, but 0x28 is not a continuation byte, so
  // the text is refused although its type is right.
  Case cases[] = {
      {"unknown:", {CRemoteValue::int32(1)}},                            // not declared
      {"reverse:", {}},                                                  // too few
      {"reverse:", {CRemoteValue::text("a"), CRemoteValue::text("b")}},  // too many
      {"reverse:", {CRemoteValue::int32(3)}},                            // wrong type
      {"flip:", {CRemoteValue::text("true")}},                           // wrong type
      {"reverse:", {CRemoteValue::text("\xC3\x28")}},                    // not UTF-8
  };
  for (auto& c : cases) {
    auto e = callFailure(c.selector, c.args);
    EXPECT_EQ(e.name(), CPlatformException::kInvalidArgumentException) << c.selector;
  }
  // Together with the valid connection below, this shows that a refused call neither reaches the
  // root object nor costs the connection.
  EXPECT_EQ(root.calls, 0);
  EXPECT_TRUE(connection->isValid());
}

TEST_F(ConnectionDispatch, ServerRefusesWhatItsProtocolDoesNotDeclare) {
  // The client believes in a selector and a type that the server does not have.
  auto believed = CRemoteProtocol::New("PTest");
  // The client's own check passes, since these declarations match the calls made below; the
  // refusal has to come from the server, which declares no `extra:` and takes a text for
  // `reverse:`.
  believed->declare("extra:", {{D::kIn, T::kBool}}).declare("reverse:", {{D::kInOut, T::kInt32}});
  proxy->setProtocol(believed);
  CRemoteArguments a{CRemoteValue::boolean(true)};
  auto e = callFailure("extra:", a);
  EXPECT_EQ(e.name(), CPlatformException::kInvalidArgumentException);
  // The reason names the offending selector, so that a mismatch between the two protocols can be
  // traced from the client.
  EXPECT_NE(e.reason().find("'extra:'"), std::string::npos) << e.reason();
  CRemoteArguments b{CRemoteValue::int32(4)};
  e = callFailure("reverse:", b);
  EXPECT_EQ(e.name(), CPlatformException::kInvalidArgumentException);
  EXPECT_EQ(b[0].int32Value(), 4);  // a failed call writes nothing back
  EXPECT_EQ(root.calls, 0);
  // Back on the right protocol, the same connection carries a call again: the refusals were
  // answered as replies and did not upset the stream.
  proxy->setProtocol(TestProtocol());
  CRemoteArguments c{CRemoteValue::text("ok")};
  EXPECT_NO_THROW(proxy->send("reverse:", c));
}

TEST_F(ConnectionDispatch, RootObjectWritingTheWrongTypeIsAServerFault) {
  CRemoteArguments args{CRemoteValue::int32(9)};
  // The root object puts a text into an int32 slot. The request itself was valid, so the generic
  // name is expected and not the one for invalid arguments.
  auto e = callFailure("badWrite:", args);
  EXPECT_EQ(e.name(), CPlatformException::kGenericException);
  // The 9 is still there, so the mistyped value was not written back to the caller.
  EXPECT_EQ(args[0].int32Value(), 9);
}

TEST_F(ConnectionDispatch, NoProtocolNoCall) {
  // A second connection over the same state, whose proxy is never given a protocol. Its factory
  // leaves `sessions` alone, as that counter belongs to the fixture's connection.
  auto other = CConnection::NewClientOnChannel(
      [s = state](IByteChannel::Clock::time_point) -> std::unique_ptr<IByteChannel> {
        s->session = std::make_unique<CRemoteSession>(s->maxFrameSize);
        return std::make_unique<MemoryChannel>(s);
      },
      "memory");
  CRemoteArguments args{CRemoteValue::text("a")};
  try {
    other->rootProxy()->send("reverse:", args);
    FAIL() << "sent without a protocol";
  } catch (const CPlatformException& e) {
    EXPECT_EQ(e.name(), CPlatformException::kInvalidArgumentException);
  }
}

TEST_F(ConnectionDispatch, LateReplyOfATimedOutCallIsDropped) {
  // The server still performs the call, but its reply goes to `held`; receive() finds nothing and
  // raises the time-out.
  state->hold = true;
  CRemoteArguments first{CRemoteValue::text("first")};
  auto e = callFailure("reverse:", first);
  EXPECT_EQ(e.name(), CPlatformException::kPortTimeoutException);
  EXPECT_EQ(first[0].textValue(), "first");
  EXPECT_TRUE(connection->isValid());  // a time-out does not kill the connection
  state->hold = false;
  // Put at the front, so the client meets the late reply to the first call before the reply to the
  // second. Taking whichever reply comes first would give "tsrif".
  state->toClient.insert(state->toClient.begin(), state->held.begin(), state->held.end());
  state->held.clear();
  CRemoteArguments second{CRemoteValue::text("second")};
  proxy->send("reverse:", second);
  EXPECT_EQ(second[0].textValue(), "dnoces");  // not "tsrif"
  // Both requests were performed: a time-out tells the caller nothing about whether the server did
  // the work.
  EXPECT_EQ(root.calls, 2);
}

TEST_F(ConnectionDispatch, ClosedPeerKillsTheConnectionOnceAndForAll) {
  // The next send() throws at once, as on a broken socket.
  state->serverClosed = true;
  CRemoteArguments args{CRemoteValue::text("a")};
  auto e = callFailure("reverse:", args);
  // The exact name is left open here; the later call on the dead connection has a fixed one.
  EXPECT_NE(e.name(), "none");
  EXPECT_FALSE(connection->isValid());
  EXPECT_EQ(deaths, 1);
  state->serverClosed = false;  // even a revived peer is not used again
  e = callFailure("reverse:", args);
  EXPECT_EQ(e.name(), CPlatformException::kInvalidSendPortException);
  EXPECT_EQ(deaths, 1);
  EXPECT_THROW(connection->rootProxy(), CPlatformException);
  // Still the one channel from the start, although the peer would accept a new one: recovery means
  // making a new connection.
  EXPECT_EQ(state->sessions, 1);
}

TEST_F(ConnectionDispatch, GarbageFromThePeerKillsTheConnection) {
  // The length 3 covers the type byte 9 and two payload bytes, so the frame is complete and well
  // cut; only its type is wrong.
  const std::uint8_t garbage[] = {0, 0, 0, 3, 9, 9, 9};  // a frame of an unknown type
  // Queued before the call, so the client reads it ahead of the reply that send() is about to
  // append.
  state->toClient.insert(state->toClient.end(), garbage, garbage + sizeof garbage);
  CRemoteArguments args{CRemoteValue::text("a")};
  auto e = callFailure("reverse:", args);
  EXPECT_EQ(e.name(), CPlatformException::kPortReceiveException);
  EXPECT_FALSE(connection->isValid());
  EXPECT_EQ(deaths, 1);
}

TEST_F(ConnectionDispatch, InvalidateTellsObserversOnce) {
  connection->invalidate();
  connection->invalidate();
  EXPECT_EQ(deaths, 1);
  CRemoteArguments args{CRemoteValue::text("a")};
  EXPECT_EQ(callFailure("reverse:", args).name(), CPlatformException::kInvalidSendPortException);
}

TEST_F(ConnectionDispatch, FrameLimitsOnBothSides) {
  // This is the client's limit. The 2000-byte text below cannot fit in 1024, and the call fails
  // before anything is sent, as the unchanged counter shows.
  connection->setMaxFrameSize(1024);
  CRemoteArguments big{CRemoteValue::text(std::string(2000, 'a'))};
  EXPECT_EQ(callFailure("reverse:", big).name(), CPlatformException::kInvalidArgumentException);
  EXPECT_EQ(root.calls, 0);
  // A reply beyond the server's limit is replaced by a raised reply; the stream stays intact.
  state->session->setMaxFrameSize(4096);
  // Asks for a text of 10000 bytes, above the server's 4096. The request itself is tiny, so the
  // root object runs and only its reply is too large.
  CRemoteArguments reply{CRemoteValue::int32(10000), CRemoteValue::nullText()};
  EXPECT_EQ(callFailure("bigReply:into:", reply).name(), CPlatformException::kPortSendException);
  // 100 bytes fit both limits, so this reply comes through whole and proves that the replaced one
  // left no half-written frame behind.
  CRemoteArguments small{CRemoteValue::int32(100), CRemoteValue::nullText()};
  proxy->send("bigReply:into:", small);
  EXPECT_EQ(small[1].textValue().size(), 100u);
}

// --- wire format ------------------------------------------------------------------------

TEST(ConnectionWireFormat, HelloAndRequestBytesAreAsDocumented) {
  std::vector<std::uint8_t> out;
  CWireFormat::appendHello(out);
  // The length 9 counts the type byte and the eight payload bytes but not its own four bytes, so
  // the whole frame takes 13.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0, 9, 1, 'K', 'V', 'R', 'O', 0, 1, 0, 0}));
  auto p = CRemoteProtocol::New("P");
  p->declare("capture:withKey:", {{D::kIn, T::kInt64}, {D::kInOut, T::kText}})
      .declare("captured:", {{D::kOut, T::kBool}});
  out.clear();
  CWireFormat::appendRequest(out, 0x01020304, *p->find("capture:withKey:"),
                             {CRemoteValue::int64(30), CRemoteValue::text("k")});
  // The length 40 is 1 for the type, 4 for the request number, 2 + 16 for the selector, 2 for the
  // value count, 1 + 8 for the int64 and 1 + 4 + 1 for the text. Numbers are big-endian
  // throughout.
  const std::vector<std::uint8_t> request = {
      0, 0, 0, 40, 2,  1, 2, 3, 4,  0, 16,  'c', 'a', 'p', 't', 'u', 'r', 'e', ':', 'w', 'i', 't',
      'h', 'K', 'e', 'y', ':',  0, 2,  4, 0, 0, 0, 0, 0, 0, 0, 30,  1, 0, 0, 0, 1, 'k'};
  EXPECT_EQ(out, request);
  out.clear();
  CWireFormat::appendReply(out, 7, CRemoteValue::nullText(), *p->find("captured:"),
                           {CRemoteValue::boolean(true)});
  // After the request number 7 come a 0 for a normal reply, the null result as tag 0, a count of
  // 1, and the boolean as tag 2 with value 1: 11 bytes with the type.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0, 11, 3, 0, 0, 0, 7, 0, 0, 0, 1, 2, 1}));
  out.clear();
  CWireFormat::appendRaisedReply(out, 7, "N", "why");
  // The 1 after the request number marks a raised reply. The name has a two-byte length and the
  // reason a four-byte one, which is why an overlong name has to be cut.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0, 16, 3, 0, 0, 0, 7, 1, 0, 1, 'N', 0, 0, 0, 3,
                                            'w', 'h', 'y'}));
}

// Frames whose large texts stay out of line carry the same bytes as frames copied whole, in
// whatever pieces and from whatever offset they are written; a reply's texts outlive the values
// they were taken from, and a frame dropped again takes its texts with it.
TEST(ConnectionWireFormat, OutOfLineTextsMakeTheSameBytes) {
  auto p = CRemoteProtocol::New("P");
  p->declare("two:and:into:", {{D::kIn, T::kText}, {D::kInOut, T::kText}, {D::kOut, T::kText}});
  const CRemoteMethod& method = *p->find("two:and:into:");
  const std::size_t limit = CFrameOutput::kOutOfLineText;
  // Sizes on both sides of the out-of-line threshold, so the frames mix texts copied inline with
  // texts kept apart.
  const std::size_t sizes[] = {0, 1, limit - 1, limit, limit + 1, 100000};
  const auto text = [](std::size_t size, char c) {
    std::string t(size, c);
    // A distinct last byte reveals a text that was cut short or shifted, which a run of equal
    // letters would hide.
    if (size > 0) t[size - 1] = '!';
    return CRemoteValue::text(t);
  };
  for (const std::size_t a : sizes) {
    for (const std::size_t b : sizes) {
      SCOPED_TRACE(std::to_string(a) + ", " + std::to_string(b));
      const CRemoteArguments arguments{text(a, 'a'), text(b, 'b'), text(b, 'c')};
      // The reference: the same three frames written into a plain vector, where every text is
      // copied.
      std::vector<std::uint8_t> whole;
      CWireFormat::appendHello(whole);
      CWireFormat::appendRequest(whole, 9, method, arguments);
      CWireFormat::appendReply(whole, 9, text(a, 'r'), method, arguments);
      CFrameOutput out;
      CWireFormat::appendHello(out.bytes());
      CWireFormat::appendRequest(out, 9, method, arguments);
      {
        CRemoteValue result = text(a, 'r');
        // A copy, because the call below may take the texts out of its values, while `arguments`
        // is needed unchanged for other checks.
        CRemoteArguments taken = arguments;
        CWireFormat::appendReplyTakingTexts(out, 9, result, method, taken);
      }  // the reply's values are gone: what it took stays in `out`
      ASSERT_EQ(out.size(), whole.size());
      // The offsets start at the beginning, inside the first frame, in the middle, at the last
      // byte and at the very end, where nothing is left to write.
      for (const std::size_t skip : {std::size_t(0), std::size_t(5), whole.size() / 2,
                                     whole.size() - 1, whole.size()}) {
        std::vector<std::uint8_t> flat;
        out.appendTo(flat, skip);
        EXPECT_TRUE(std::equal(flat.begin(), flat.end(), whole.begin() + long(skip),
                               whole.end()) && flat.size() == whole.size() - skip)
            << "from " << skip;
      }
      // The size of the hello frame, 4 length bytes plus 9. Truncating there drops the request and
      // the reply, including texts held out of line.
      const std::size_t hello = 13;
      out.truncate(hello);
      EXPECT_EQ(out.size(), hello);
      std::vector<std::uint8_t> flat;
      out.appendTo(flat);
      EXPECT_TRUE(std::equal(flat.begin(), flat.end(), whole.begin(), whole.begin() + hello));
    }
  }
}

TEST(ConnectionWireFormat, AnOverlongExceptionNameIsCutBetweenCharacters) {
  // 0xFFFE bytes plus the two of the é make 65536, one more than a two-byte length can state.
  // Cutting at 65535 would leave a lone 0xC3, so the cut has to fall back to 65534.
  const std::string name = std::string(0xFFFE, 'n') + "\xC3\xA9";  // the cut falls inside the é
  std::vector<std::uint8_t> out;
  CWireFormat::appendRaisedReply(out, 3, name, "why");
  CFrameDecoder decoder(CConnection::kDefaultMaxFrameSize);
  decoder.append(out.data(), out.size());
  CFrameDecoder::Frame frame;
  ASSERT_EQ(decoder.next(frame), CFrameDecoder::EResult::kFrame);
  CWireFormat::Reply reply;
  std::string error;
  ASSERT_TRUE(CWireFormat::decodeReply(frame.payload, reply, error)) << error;
  EXPECT_EQ(reply.exceptionName, std::string(0xFFFE, 'n'));
  EXPECT_EQ(reply.exceptionReason, "why");
}

TEST(ConnectionWireFormat, DecoderCutsFramesAtAnyBoundary) {
  std::vector<std::uint8_t> stream;
  CWireFormat::appendHello(stream);
  CWireFormat::appendRaisedReply(stream, 1, "A", std::string(3000, 'r'));
  CWireFormat::appendHello(stream, 2);
  // The stream is 3043 bytes long: step 1 splits every header, and step 4096 delivers the three
  // frames in one piece.
  for (std::size_t step : {std::size_t(1), std::size_t(2), std::size_t(5), std::size_t(4096)}) {
    CFrameDecoder decoder(CConnection::kDefaultMaxFrameSize, 16);
    std::vector<std::uint8_t> types;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      decoder.append(stream.data() + at, std::min(step, stream.size() - at));
      CFrameDecoder::Frame f;
      while (decoder.next(f) == CFrameDecoder::EResult::kFrame) types.push_back(f.type);
    }
    EXPECT_EQ(types, (std::vector<std::uint8_t>{1, 3, 1})) << "step " << step;
    // A frame that ends exactly with the data must not leave the decoder waiting for more.
    EXPECT_FALSE(decoder.hasPartialFrame());
  }
}

TEST(ConnectionWireFormat, DecoderRefusesEmptyAndOversizedFramesAndGrowsOnlyWithData) {
  CFrameDecoder zero(1024);
  // A length of zero has no room even for the type byte that the length is meant to count.
  const std::uint8_t empty[] = {0, 0, 0, 0, 1};
  zero.append(empty, sizeof empty);
  CFrameDecoder::Frame f;
  EXPECT_EQ(zero.next(f), CFrameDecoder::EResult::kError);
  EXPECT_EQ(zero.next(f), CFrameDecoder::EResult::kError);  // sticky

  CFrameDecoder limited(1024);
  const std::uint8_t over[] = {0, 0, 4, 1, 2};  // 1025 bytes announced
  limited.append(over, sizeof over);
  // One byte over the limit is refused from the header alone, without waiting for a payload.
  EXPECT_EQ(limited.next(f), CFrameDecoder::EResult::kError);
  EXPECT_NE(limited.error().find("exceeds"), std::string::npos);

  // A forged length alone does not make the buffer grow.
  CFrameDecoder forged(CConnection::kDefaultMaxFrameSize, 64);
  // Announces 0x0FFFFF, that is 1048575 bytes, which the default limit allows; the decoder
  // therefore asks for more data instead of reporting an error.
  const std::uint8_t big[] = {0, 0x0F, 0xFF, 0xFF, 2};
  forged.append(big, sizeof big);
  EXPECT_EQ(forged.next(f), CFrameDecoder::EResult::kNeedMore);
  forged.prepare(16);
  EXPECT_LE(forged.capacity(), 256u);
}

// Frames of every length up to the limit, small after large and large after small, arriving in
// reads of changing sizes as a transport would make them (into the room prepare() offers).
TEST(ConnectionWireFormat, DecoderTakesFramesOfEverySizeUpToTheLimitInAnyOrder) {
  const std::size_t limit = 3 * 4096 + 7;
  std::vector<std::uint8_t> stream;
  std::vector<std::uint32_t> lengths;
  // Pairs each length with its mirror: 1 and 12295, then 2 and 12294, and so on. Each length thus
  // occurs twice, beside very different neighbours, in a stream of about 151 MB.
  for (std::uint32_t k = 1; k <= limit; ++k) {
    for (const std::uint32_t length : {k, std::uint32_t(limit + 1 - k)}) {
      lengths.push_back(length);
      // Type and filler are both derived from the length, so a frame cut in the wrong place
      // betrays itself: length 300 has type 49 and 299 bytes of 47.
      const std::uint8_t header[] = {std::uint8_t(length >> 24), std::uint8_t(length >> 16),
                                     std::uint8_t(length >> 8), std::uint8_t(length),
                                     std::uint8_t(length % 251)};
      stream.insert(stream.end(), header, header + 5);
      stream.insert(stream.end(), length - 1, std::uint8_t(length % 253));
    }
  }
  CFrameDecoder decoder(limit);
  std::size_t at = 0, taken = 0, read = 0;
  CFrameDecoder::Frame f;
  while (at < stream.size()) {
    const auto room = decoder.prepare(4096);
    // Read sizes run 1, 7920, 15839, 3758 and so on. As 7919 shares no factor with 20000, the
    // sequence visits each size from 1 to 20000 before repeating, capped by the room offered and
    // the data left.
    const std::size_t n = std::min({room.size(), stream.size() - at, 1 + (read++ * 7919) % 20000});
    std::memcpy(room.data(), stream.data() + at, n);
    decoder.commit(n);
    at += n;
    // Takes out the complete frames before the next prepare(); otherwise they would pile up and
    // break the capacity bound checked below.
    while (decoder.next(f) == CFrameDecoder::EResult::kFrame) {
      ASSERT_LT(taken, lengths.size());
      const std::uint32_t length = lengths[taken++];
      ASSERT_EQ(f.type, length % 251);
      ASSERT_EQ(f.payload.size(), length - 1);
      ASSERT_TRUE(std::all_of(f.payload.begin(), f.payload.end(),
                              [&](std::uint8_t b) { return b == length % 253; }))
          << length;
    }
    // Never more than the largest frame and a read beyond it.
    ASSERT_LE(decoder.capacity(), 2 * (limit + 4) + 20000);
  }
  EXPECT_EQ(taken, lengths.size());
  EXPECT_FALSE(decoder.hasPartialFrame());
  // With no partial frame left the decoder can give up its grown buffer, and the capacity returns
  // to 4096.
  EXPECT_TRUE(decoder.release());
  EXPECT_EQ(decoder.capacity(), 4096u);
}

// A large frame makes the buffer grow once, to that frame's size, and it stays for the next.
TEST(ConnectionWireFormat, DecoderSizesALargeFrameByItsHeaderAndKeepsTheBuffer) {
  const std::size_t length = 900 * 1024;
  std::vector<std::uint8_t> frame(4 + length, 'x');
  // 921600 is 0x0E1000, so the header bytes are 0, 0x0E, 0x10 and 0. The type byte after them
  // stays 'x' like the rest.
  frame[0] = 0, frame[1] = std::uint8_t(length >> 16), frame[2] = std::uint8_t(length >> 8),
  frame[3] = std::uint8_t(length);
  CFrameDecoder decoder(CConnection::kDefaultMaxFrameSize);
  CFrameDecoder::Frame f;
  for (int round = 0; round < 2; ++round) {
    std::size_t at = 0;
    int reads = 0;
    while (decoder.next(f) != CFrameDecoder::EResult::kFrame) {
      // 4096 is what the caller asks for at least; the room offered may be larger, and the read
      // below fills as much of it as the frame can.
      const auto room = decoder.prepare(4096);
      const std::size_t n = std::min(room.size(), frame.size() - at);
      std::memcpy(room.data(), frame.data() + at, n);
      decoder.commit(n);
      at += n;
      ++reads;
    }
    EXPECT_EQ(f.payload.size(), length - 1);
    EXPECT_EQ(decoder.capacity(), frame.size());
    // In the first round one read brings the header and a second the rest, once the buffer has
    // grown to the announced size. In the second round the kept buffer takes the whole frame in
    // one read.
    EXPECT_EQ(reads, round == 0 ? 2 : 1) << "round " << round;
  }
}

TEST(ConnectionWireFormat, MalformedRequestsAreRefused) {
  // Builds a bare payload, without the length and type bytes, as decodeRequest() expects it.
  auto payload = [](std::initializer_list<std::uint8_t> b) { return std::vector<std::uint8_t>(b); };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // The payloads start with request number 1, and from the third on each case spoils one later
  // field. For "text length beyond" the length says 256 and one byte follows; for "left over" the
  // count is 0 but a byte remains.
  const Case cases[] = {
      {"cut short", payload({0, 0, 0, 1, 0})},
      {"empty selector", payload({0, 0, 0, 1, 0, 0, 0, 0})},
      {"selector cut", payload({0, 0, 0, 1, 0, 5, 'a', 'b'})},
      {"unknown tag", payload({0, 0, 0, 1, 0, 1, 'a', 0, 1, 9})},
      {"bool 2", payload({0, 0, 0, 1, 0, 1, 'a', 0, 1, 2, 2})},
      {"text not UTF-8", payload({0, 0, 0, 1, 0, 1, 'a', 0, 1, 1, 0, 0, 0, 2, 0xC0, 0x80})},
      {"text length beyond", payload({0, 0, 0, 1, 0, 1, 'a', 0, 1, 1, 0, 0, 1, 0, 'x'})},
      {"count beyond", payload({0, 0, 0, 1, 0, 1, 'a', 0xFF, 0xFF, 0})},
      {"left over", payload({0, 0, 0, 1, 0, 1, 'a', 0, 0, 7})},
      {"int32 cut", payload({0, 0, 0, 1, 0, 1, 'a', 0, 1, 3, 0, 0})},
  };
  for (const auto& c : cases) {
    CWireFormat::Request r;
    std::string error;
    EXPECT_FALSE(CWireFormat::decodeRequest(c.bytes, r, error)) << c.what;
    // A refusal must also say why, as the message is what a caller has to report.
    EXPECT_FALSE(error.empty()) << c.what;
  }
  CWireFormat::Request r;
  std::string error;
  const auto good = payload({0, 0, 0, 1, 0, 1, 'a', 0, 1, 0});  // the selector views into it
  EXPECT_TRUE(CWireFormat::decodeRequest(good, r, error));
  EXPECT_EQ(r.selector, "a");
  ASSERT_EQ(r.values.size(), 1u);
  EXPECT_TRUE(r.values[0].isNullText());
}

TEST(ConnectionWireFormat, UTF8CheckAndMending) {
  EXPECT_TRUE(CWireFormat::isUTF8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  // In turn: an overlong form of '/', a surrogate, a code point above U+10FFFF, a sequence cut
  // short, and a byte that UTF-8 never uses.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"})
    EXPECT_FALSE(CWireFormat::isUTF8(bad)) << bad;
  // The stray byte becomes one '?' and the é is kept. The literal is split because "\xFFb" would
  // be read as a single hex escape.
  EXPECT_EQ(CWireFormat::validUTF8("a\xFF" "b\xC3\xA9"), "a?b\xC3\xA9");
  // Every position of a long ASCII text, in and beyond the blocks checked at once: a stray
  // byte there is found, a well-formed sequence there is taken, and a sequence cut by the end
  // of the text is refused.
  for (std::size_t at = 0; at < 150; ++at) {
    std::string text(150, 'a');
    text[at] = '\x80';
    EXPECT_FALSE(CWireFormat::isUTF8(text)) << at;
    text.replace(at, 1, "\xE2\x82\xAC");
    EXPECT_TRUE(CWireFormat::isUTF8(text)) << at;
    // The prefix ends after two of the three bytes of the sequence, whatever its position.
    EXPECT_FALSE(CWireFormat::isUTF8(text.substr(0, at + 2))) << at;
  }
}

// Large texts are copied and checked in one pass: whatever their size around the block (64 and
// 128 bytes) and one-pass boundaries, wherever a stray byte or a well-formed sequence lies in
// them, and however the text lies in its frame, they decode to the bytes sent, or are refused
// as not UTF-8.
TEST(ConnectionWireFormat, LargeTextsDecodeWholeAndAreChecked) {
  auto p = CRemoteProtocol::New("P");
  // The selector's length shifts the text within the frame: with 2, 3, 4 and 9 bytes it starts at
  // payload offsets 15, 16, 17 and 22, so the copying meets different alignments.
  const char* selectors[] = {"a:", "ab:", "abc:", "abcdefgh:"};
  for (const char* selector : selectors) p->declare(selector, {{D::kIn, T::kText}});
  for (const std::size_t size :
       {4095u, 4096u, 4097u, 4160u, 4175u, 4223u, 4224u, 4225u, 70001u}) {
    // size - 3 is the last place where a three-byte sequence still fits.
    for (const std::size_t at : {std::size_t(0), std::size_t(9), std::size_t(64), size / 2,
                                 size - 3}) {
      for (const char* selector : selectors) {
        SCOPED_TRACE(std::to_string(size) + " at " + std::to_string(at) + " " + selector);
        for (const char* inserted : {"a", "\xE2\x82\xAC", "\x80"}) {
          std::string text(size, 'x');
          // Replaces as many bytes as it inserts, so the text keeps its exact size and stays on
          // the boundary under test.
          text.replace(at, std::strlen(inserted), inserted);
          std::vector<std::uint8_t> frame;
          CWireFormat::appendRequest(frame, 1, *p->find(selector), {CRemoteValue::text(text)});
          CWireFormat::Request request;
          std::string why;
          // Skips the length and type bytes, which a frame decoder would have removed already.
          const bool decoded = CWireFormat::decodeRequest(
              std::span<const std::uint8_t>(frame).subspan(CWireFormat::kFrameHeaderSize),
              request, why);
          if (std::string(inserted) == "\x80") {
            EXPECT_FALSE(decoded);
            EXPECT_EQ(why, "text that is not UTF-8");
            continue;
          }
          ASSERT_TRUE(decoded) << why;
          EXPECT_EQ(request.values.at(0).textValue(), text);
          EXPECT_TRUE(request.values[0].isSendable());
        }
      }
    }
  }
}

TEST(ConnectionProtocol, DeclarationsAreChecked) {
  auto p = CRemoteProtocol::New("P");
  p->declare("a:b:", {{D::kIn, T::kText}, {D::kOut, T::kBool}});
  EXPECT_THROW(p->declare("a:b:", {{D::kIn, T::kText}, {D::kOut, T::kBool}}),
               ostrix::CParamException);                                      // twice
  // One colon calls for one parameter, and none is given.
  EXPECT_THROW(p->declare("c:", {}), ostrix::CParamException);               // count
  EXPECT_THROW(p->declare("", {}), ostrix::CParamException);                 // empty
  const CRemoteMethod* m = p->find("a:b:");
  ASSERT_NE(m, nullptr);
  // One parameter travels in the request and the other in the reply; an in-out one would be part
  // of both.
  EXPECT_EQ(m->sentCount(), 1u);
  EXPECT_EQ(m->returnedCount(), 1u);
  EXPECT_EQ(p->find("nope"), nullptr);
  EXPECT_THROW(CRemoteValue::int32(1).textValue(), ostrix::CParamException);
  // A null string reference turns into null text rather than into an empty one.
  EXPECT_TRUE(CRemoteValue::text(ostrix::CStringRef()).isNullText());
  EXPECT_EQ(CRemoteValue::text(ostrix::CSTR("x")).stringValue()->getStringRef(), "x");
}

TEST(ConnectionReplyBudget, HoldersOfTheMostStopReadingAndTheWorstAreClosed) {
  constexpr std::size_t kUnit = 100 * 1024;  // above the floor below which reading goes on
  CReplyBudget budget;
  budget.setLimit(10 * kUnit);
  std::vector<std::string> closed;
  // Makes the callback with which the budget closes a holder; here it just records the name, so
  // `closed` shows who was chosen and in what order.
  auto closer = [&closed](std::string who) { return [&closed, who] { closed.push_back(who); }; };
  // Only the addresses matter: they identify the holders to the budget, and the values are not
  // used.
  int a = 0, b = 0, c = 0;
  budget.update(&a, 4 * kUnit, closer("a"));
  EXPECT_TRUE(budget.mayRead(4 * kUnit));  // below half the limit everyone reads
  // 4 + 3 = 7 units are now held, past half of the limit of 10, so reading depends on how much a
  // holder has.
  budget.update(&b, 3 * kUnit, closer("b"));
  EXPECT_FALSE(budget.mayRead(3 * kUnit));  // half used: those holding much wait
  EXPECT_TRUE(budget.mayRead(CReplyBudget::kReadingFloor));
  budget.update(&c, 5 * kUnit, closer("c"));  // 12 units: the one holding most goes
  EXPECT_EQ(closed, std::vector<std::string>{"c"});
  // An update replaces the holder's earlier figure instead of adding to it, so a goes from 4 to 5.
  budget.update(&a, 5 * kUnit, closer("a"));  // c still closing: 13 - 5 = 8 units fit
  EXPECT_EQ(closed, std::vector<std::string>{"c"});
  // Reporting zero takes c off the books, which leaves 5 for a and 3 for b.
  budget.update(&c, 0, {});
  EXPECT_EQ(budget.total(), 8 * kUnit);
  budget.update(&b, 7 * kUnit, closer("b"));  // 12 again: b holds most now, and only b goes
  EXPECT_EQ(closed, (std::vector<std::string>{"c", "b"}));
  budget.setLimit(0);  // no bound: nothing waits or goes
  // 100 units would be ten times the former limit; with the bound lifted no closer runs, so
  // `closed` stays at two names.
  budget.update(&a, 100 * kUnit, closer("a"));
  EXPECT_TRUE(budget.mayRead(100 * kUnit));
  EXPECT_EQ(closed.size(), 2u);
}
