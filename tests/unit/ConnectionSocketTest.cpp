// Remote-object connections through real sockets on this machine: TCP on 127.0.0.1 and ::1 and
// local names; ports, child connections, death notifications, time-outs, and clients that
// misbehave while others keep being served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/CChildConnection.h"
#include "Platform/CClientConnection.h"
#include "Platform/CConnection.h"
#include "Platform/CFrameDecoder.h"
#include "Platform/CNotificationCenter.h"
#include "Platform/CPlatformException.h"
#include "Platform/CRunLoop.h"
#include "Platform/CSocketChannel.h"
#include "Platform/CWireFormat.h"
#include "Platform/IConnectionDelegate.h"
#include "Platform/IRemoteObject.h"
#include "support/CHangGuard.h"
#include "support/CMemoryStream.h"

using namespace kavra;
using namespace std::chrono_literals;
using D = ERemoteDirection;
using T = ERemoteType;


// Whether this build runs under AddressSanitizer or ThreadSanitizer (g++ says so with its own
// macros, clang with __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

namespace {

CRemoteProtocolRef EchoProtocol() {
  auto p = CRemoteProtocol::New("PEcho");
  p->declare("echo:into:", {{D::kIn, T::kText}, {D::kOut, T::kText}})
      .declare("whoCalls:", {{D::kOut, T::kInt64}})
      .declare("fill:into:", {{D::kIn, T::kInt32}, {D::kOut, T::kText}})
      .declare("waitForGate", {});
  return p;
}

// Runs on the server's loop thread. "waitForGate" blocks that thread until the test opens the
// gate: a server busy with one call, whose reply comes late.
class EchoRoot : public IRemoteObject {
 public:
  EchoRoot() : _protocol(EchoProtocol()) {}
  const CRemoteProtocol& remoteProtocol() const override { return *_protocol; }
  CRemoteValue performSelector(const CRemoteMethod& m, CRemoteArguments& a) override {
    if (m.selector() == "echo:into:") {
      a[1] = a[0];
    } else if (m.selector() == "fill:into:") {
      a[1] = CRemoteValue::text(std::string(std::size_t(a[0].int32Value()), 'f'));
    } else if (m.selector() == "whoCalls:") {
      a[0] = CRemoteValue::int64(std::int64_t(reinterpret_cast<std::intptr_t>(CConnection::current())));
    } else if (m.selector() == "waitForGate") {
      entered.set_value();
      gate.get_future().wait();
    }
    return CRemoteValue::nullText();
  }
  std::promise<void> entered, gate;

 private:
  CRemoteProtocolRef _protocol;
};

// A thread that runs a run loop, for the server side.
class ServerThread {
 public:
  ServerThread() {
    std::promise<CRunLoopRef> made;
    _thread = std::thread([&made] {
      made.set_value(CRunLoop::current());
      CRunLoop::current()->run();
    });
    loop = made.get_future().get();
  }
  ~ServerThread() {
    loop->stop();
    _thread.join();
  }
  // Runs `fn` on the loop's thread and waits for it.
  template <class F>
  auto run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    loop->post([&task] { task(); });
    return result.get();
  }
  CRunLoopRef loop;

 private:
  std::thread _thread;
};

// Records the children a server was asked to take and the deaths posted for them.
class Bookkeeper : public IConnectionDelegate {
 public:
  Bookkeeper() {
    _observer = CNotificationCenter::defaultCenter().addObserver(
        CConnection::kConnectionDidDieNotification, nullptr, [this](const CNotification& n) {
          std::lock_guard lock(_mutex);
          if (_children.count(n.object.get())) {
            _dead.insert(n.object.get());
            _deadOnLoop &= CConnection::current() == nullptr;
          }
          _changed.notify_all();
        });
  }
  ~Bookkeeper() override { CNotificationCenter::defaultCenter().removeObserver(_observer); }

  bool makeNewConnection(CConnection& child, CConnection& parent) override {
    std::lock_guard lock(_mutex);
    _parents.insert(&parent);
    _children.insert(&child);
    _kept.emplace_back(&child);  // keeps each address unique for the test's bookkeeping
    return accept;
  }
  std::size_t children() {
    std::lock_guard lock(_mutex);
    return _children.size();
  }
  CConnectionRef lastChild() {
    std::lock_guard lock(_mutex);
    return _kept.empty() ? CConnectionRef() : _kept.back();
  }
  bool isChild(std::int64_t id) {
    std::lock_guard lock(_mutex);
    return _children.count(reinterpret_cast<const ostrix::CSharedObject*>(std::intptr_t(id))) > 0;
  }
  // Waits (bounded) until `count` children have died.
  bool waitForDeaths(std::size_t count) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, 10s, [&] { return _dead.size() >= count; });
  }
  std::size_t deaths() {
    std::lock_guard lock(_mutex);
    return _dead.size();
  }
  std::atomic<bool> accept{true};

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::set<const ostrix::CSharedObject*> _children, _dead;
  std::set<const CConnection*> _parents;
  std::vector<CConnectionRef> _kept;
  bool _deadOnLoop = true;
  CNotificationCenter::ObserverID _observer;
};

// A server (TCP v4 and v6 on one port, or a local name) on its own thread.
class ConnectionSocket : public ::testing::Test {
 protected:
  void TearDown() override {
    server.run([this] {
      for (auto& c : servers) c->invalidate();
      servers.clear();
    });
  }

  std::uint16_t publishTCP(std::uint16_t port = 0) {
    return server.run([&] {
      auto v4 = CReceivePort::NewTCPv4(port);
      auto v6 = CReceivePort::NewTCPv6(v4->port());
      for (const auto& p : {v4, v6}) servers.push_back(serve(CConnection::NewServer(p)));
      return v4->port();
    });
  }
  bool publishLocal(const std::string& name) {
    return server.run([&] {
      auto c = serve(CConnection::NewServer(CReceivePort::NewLocal()));
      if (!c->registerName(name)) return false;
      servers.push_back(c);
      return true;
    });
  }
  CConnectionRef serve(CConnectionRef c) {
    c->setRootObject(&root);
    c->setDelegate(&book);
    return c;
  }
  static CRemoteProxyRef proxyOf(const CConnectionRef& client) {
    auto proxy = client->rootProxy();
    proxy->setProtocol(EchoProtocol());
    return proxy;
  }
  static std::string echo(const CConnectionRef& client, const std::string& text) {
    CRemoteArguments a{CRemoteValue::text(text), CRemoteValue::nullText()};
    client->rootProxy()->send("echo:into:", a);
    return a[1].textValue();
  }
  static std::int64_t whoCalls(const CConnectionRef& client) {
    CRemoteArguments a{CRemoteValue::int64(0)};
    client->rootProxy()->send("whoCalls:", a);
    return a[0].int64Value();
  }

  EchoRoot root;
  Bookkeeper book;
  ServerThread server;
  std::vector<CConnectionRef> servers;  // used on the server thread only
};

std::string uniqueName(const char* what) {
  return std::string("test.") + what + "." + std::to_string(::getpid()) + "." +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// A raw socket to 127.0.0.1:port, for clients that break the protocol.
class RawClient {
 public:
  // `receiveBuffer` > 0 makes the socket's receive buffer that small (set before connecting).
  explicit RawClient(std::uint16_t port, int receiveBuffer = 0) {
    _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
      ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const timeval limit{10, 0};  // safety net only
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // A raw socket to the local name `name`.
  explicit RawClient(const std::string& name) {
    _fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = std::string(1, '\0') + "kavra.do/" + name;
    path.copy(a.sun_path, path.size());
    EXPECT_EQ(::connect(_fd, reinterpret_cast<sockaddr*>(&a),
                        socklen_t(offsetof(sockaddr_un, sun_path) + path.size())),
              0);
  }
  ~RawClient() { close(); }
  void send(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  void sendHello() {
    std::vector<std::uint8_t> hello;
    CWireFormat::appendHello(hello);
    send(hello);
  }
  // Reads until the server closes the stream (true) or the safety net ends it (false).
  bool closedByServer() {
    std::uint8_t buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
    }
  }
  // The next whole frame from the server into `decoder`; false when the stream ended first.
  bool receiveFrame(CFrameDecoder& decoder, CFrameDecoder::Frame& frame) {
    while (decoder.next(frame) == CFrameDecoder::EResult::kNeedMore) {
      auto space = decoder.prepare(4096);
      const ssize_t n = ::recv(_fd, space.data(), space.size(), 0);
      if (n <= 0) return false;
      decoder.commit(std::size_t(n));
    }
    return decoder.error().empty();
  }
  void close() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }
  int fd() const { return _fd; }

 private:
  int _fd = -1;
};

// The server's end, in this process, of the TCP connection whose client end is `clientFd`;
// -1 when there is none.
int acceptedEndOf(int clientFd) {
  sockaddr_in client{}, peer{};
  socklen_t length = sizeof client;
  if (::getsockname(clientFd, reinterpret_cast<sockaddr*>(&client), &length) != 0) return -1;
  for (int fd = 0; fd < 4096; ++fd) {
    length = sizeof peer;
    if (fd == clientFd || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
      continue;
    if (peer.sin_family == AF_INET && peer.sin_port == client.sin_port &&
        peer.sin_addr.s_addr == client.sin_addr.s_addr)
      return fd;
  }
  return -1;
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

// A listening TCP socket on a port of 127.0.0.1 the system chose, for stand-in servers; its
// address into `a`. -1 when it cannot be made.
int loopbackListener(sockaddr_in& a) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

}  // namespace

TEST_F(ConnectionSocket, CallsTravelOverEveryKindOfSendPort) {
  const std::uint16_t port = publishTCP();
  const std::string name = uniqueName("kinds");
  ASSERT_TRUE(publishLocal(name));
  struct Case {
    const char* what;
    CSendPortRef sendPort;
  };
  const Case cases[] = {
      {"ipv4", CSendPort::NewForIPv4("127.0.0.1", port)},
      {"ipv4 short form", CSendPort::NewForIPv4("127.1", port)},
      {"ipv6", CSendPort::NewForIPv6("::1", port, 0)},
      {"host name", CSendPort::NewForTCPHost("localhost", port)},
      {"local name", CSendPort::NewForLocalName(name)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.sendPort) << c.what;
    auto client = CConnection::NewClient(c.sendPort);
    proxyOf(client);
    EXPECT_EQ(echo(client, std::string("over ") + c.what), std::string("over ") + c.what);
    EXPECT_TRUE(book.isChild(whoCalls(client))) << c.what;
    client->invalidate();
  }
  EXPECT_TRUE(book.waitForDeaths(std::size(cases))) << book.deaths() << " of " << book.children();
  EXPECT_EQ(book.children(), std::size(cases));
}

// Texts of sizes around the read and buffer boundaries up to the frame limit, each answered
// whole after others of other sizes; the child and the client keep their buffers between calls
// and give back all but kIdleBufferBytes once idle.
TEST_F(ConnectionSocket, CallsOfEverySizeAreAnsweredAndLargeBuffersGoBackWhenIdle) {
  const std::uint16_t port = publishTCP();
  const std::string name = uniqueName("sizes");
  ASSERT_TRUE(publishLocal(name));
  // The largest text whose request (28 bytes beside the text) fits 1 MiB.
  const std::size_t largest = CConnection::kDefaultMaxFrameSize - 24;
  const std::size_t sizes[] = {largest, 0, 4096, 1, 65536, largest - 1, 4068, 900 * 1024,
                               4069, 100000, 16, 1000000, 65535, largest};
  for (const auto& sendPort : {CSendPort::NewForIPv4("127.0.0.1", port),
                               CSendPort::NewForLocalName(name)}) {
    auto client = CConnection::NewClient(sendPort);
    proxyOf(client);
    for (const std::size_t size : sizes) {
      std::string text(size, char('a' + size % 26));
      if (size > 0) text[size - 1] = '!';
      SCOPED_TRACE(size);
      ASSERT_EQ(echo(client, text), text) << sendPort->description() << " " << size;
    }
    auto* child = dynamic_cast<CChildConnection*>(book.lastChild().get());
    auto* self = dynamic_cast<CClientConnection*>(client.get());
    ASSERT_NE(child, nullptr);
    ASSERT_NE(self, nullptr);
    EXPECT_GE(child->heldBuffers(), largest);  // kept from call to call
    EXPECT_GE(self->heldBuffers(), largest);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while ((child->heldBuffers() > CConnection::kIdleBufferBytes ||
            self->heldBuffers() > CConnection::kIdleBufferBytes) &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(20ms);
    EXPECT_LE(child->heldBuffers(), CConnection::kIdleBufferBytes);
    EXPECT_LE(self->heldBuffers(), CConnection::kIdleBufferBytes);
    EXPECT_EQ(echo(client, "after the release"), "after the release");
    EXPECT_EQ(echo(client, std::string(70000, 'z')), std::string(70000, 'z'));
    client->invalidate();
  }
}

TEST_F(ConnectionSocket, ReceivePortsShareOnePortNumberAcrossFamiliesAndRefuseATakenOne) {
  auto v4 = CReceivePort::NewTCPv4(0);
  ASSERT_NE(v4->port(), 0);
  auto v6 = CReceivePort::NewTCPv6(v4->port());
  EXPECT_EQ(v6->port(), v4->port());
  try {
    CReceivePort::NewTCPv4(v4->port());
    FAIL() << "a taken port was opened twice";
  } catch (const CPlatformException& e) {
    EXPECT_EQ(e.name(), CPlatformException::kInvalidReceivePortException);
    EXPECT_NE(e.reason().find(std::to_string(v4->port())), std::string::npos) << e.reason();
    EXPECT_NE(e.reason().find("in use"), std::string::npos) << e.reason();
  }
  v4->invalidate();
  EXPECT_FALSE(v4->isValid());
  EXPECT_NO_THROW(CReceivePort::NewTCPv4(v6->port()));  // free again once invalidated
}

TEST_F(ConnectionSocket, LocalNamesAreTakenOnceAndFreedByUnpublishing) {
  const std::string name = uniqueName("names");
  EXPECT_FALSE(CSendPort::NewForLocalName(name));  // nobody holds it yet
  ASSERT_TRUE(publishLocal(name));
  EXPECT_FALSE(publishLocal(name));  // taken
  auto client = CConnection::NewClient(CSendPort::NewForLocalName(name));
  proxyOf(client);
  EXPECT_EQ(echo(client, "x"), "x");
  server.run([this] {
    for (auto& c : servers) c->invalidate();
    servers.clear();
  });
  EXPECT_TRUE(publishLocal(name));  // free again
  CRemoteArguments a{CRemoteValue::text("y"), CRemoteValue::nullText()};
  EXPECT_THROW(client->rootProxy()->send("echo:into:", a), CPlatformException);
  EXPECT_FALSE(client->isValid());
  EXPECT_THROW(CSendPort::NewForLocalName(""), CPlatformException);
  EXPECT_THROW(CSendPort::NewForLocalName(std::string(200, 'n')), CPlatformException);
}

TEST_F(ConnectionSocket, ALocalNameIsFreeAgainWhenTheProcessHoldingItEnds) {
  const std::string name = uniqueName("exit");
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {  // holds the name until told to end, and ends without closing anything
    CReceivePortRef port = CReceivePort::NewLocal();
    const char held = port->bindLocalName(name) ? 'y' : 'n';
    (void)::write(ready[1], &held, 1);
    char c;
    (void)::read(release[0], &c, 1);
    ::_exit(0);
  }
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  EXPECT_EQ(held, 'y');
  EXPECT_FALSE(publishLocal(name));  // taken by the other process
  (void)::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(publishLocal(name));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(ConnectionSocket, EachClientGetsItsOwnChildAndCallsKnowIt) {
  const std::uint16_t port = publishTCP();
  auto a = CConnection::NewClient(CSendPort::NewForIPv4("127.0.0.1", port));
  auto b = CConnection::NewClient(CSendPort::NewForIPv4("127.0.0.1", port));
  proxyOf(a);
  proxyOf(b);
  const std::int64_t first = whoCalls(a);
  EXPECT_EQ(whoCalls(a), first);
  EXPECT_NE(whoCalls(b), first);
  EXPECT_TRUE(book.isChild(first));
  EXPECT_TRUE(book.isChild(whoCalls(b)));
  EXPECT_EQ(book.children(), 2u);
}

TEST_F(ConnectionSocket, DelegateMayRefuseAChild) {
  const std::uint16_t port = publishTCP();
  book.accept = false;
  auto client = CConnection::NewClient(CSendPort::NewForIPv4("127.0.0.1", port));
  EXPECT_THROW(client->rootProxy(), CPlatformException);
  EXPECT_FALSE(client->isValid());
  book.accept = true;
  auto again = CConnection::NewClient(CSendPort::NewForIPv4("127.0.0.1", port));
  proxyOf(again);
  EXPECT_EQ(echo(again, "in"), "in");
  EXPECT_EQ(book.deaths(), 0u);  // a refused child was never the server's
}

// Hello and first call in one round trip: the server reads them in order, and a refusal shows
// at that first call.
TEST_F(ConnectionSocket, AClientThatDoesNotWaitForTheHelloGetsItWithItsFirstReply) {
  const std::uint16_t port = publishTCP();
  auto client = CConnection::NewClient(CSendPort::NewForIPv4("127.0.0.1", port));
  client->rootProxyWithoutWaiting()->setProtocol(EchoProtocol());
  EXPECT_EQ(echo(client, "first"), "first");
  EXPECT_TRUE(book.isChild(whoCalls(client)));

  book.accept = false;
  auto refused = CConnection::NewClient(CSendPort::NewForIPv4("127.0.0.1", port));
  auto proxy = refused->rootProxyWithoutWaiting();
  proxy->setProtocol(EchoProtocol());
  CRemoteArguments a{CRemoteValue::text("in"), CRemoteValue::nullText()};
  EXPECT_THROW(proxy->send("echo:into:", a), CPlatformException);
  EXPECT_FALSE(refused->isValid());
  EXPECT_TRUE(a[1].isNullText());
  client->invalidate();
  EXPECT_TRUE(book.waitForDeaths(1));
  EXPECT_EQ(book.deaths(), 1u);  // the refused child was never the server's
}

// Calls posted behind each other travel together and are answered in order; each reply reaches
// the receive() of its own call whatever order they are taken in, a sent call in between gets
// its own, and an id that awaits nothing is refused without harm to the connection.
TEST_F(ConnectionSocket, PostedCallsGetTheirOwnRepliesInAnyOrderTheyAreTaken) {
  const std::uint16_t port = publishTCP();
  auto client = CConnection::NewClient(CSendPort::NewForIPv4("127.0.0.1", port));
  auto proxy = client->rootProxyWithoutWaiting();
  proxy->setProtocol(EchoProtocol());
  std::vector<CRemoteArguments> calls;
  std::vector<std::uint32_t> ids;
  for (const char* word : {"one", "two", "three"}) {
    calls.push_back({CRemoteValue::text(word), CRemoteValue::nullText()});
    ids.push_back(proxy->post("echo:into:", calls.back()));
  }
  for (std::size_t i : {2u, 0u}) {
    proxy->receive(ids[i], calls[i]);
    EXPECT_EQ(calls[i][1].textValue(), calls[i][0].textValue()) << i;
  }
  EXPECT_EQ(echo(client, "sent between"), "sent between");
  proxy->receive(ids[1], calls[1]);
  EXPECT_EQ(calls[1][1].textValue(), "two");
  CRemoteArguments again{CRemoteValue::text("x"), CRemoteValue::nullText()};
  EXPECT_THROW(proxy->receive(ids[1], again), CPlatformException);  // received already
  EXPECT_TRUE(again[1].isNullText());
  CRemoteArguments tooFew{CRemoteValue::text("x")};
  EXPECT_THROW(proxy->post("echo:into:", tooFew), CPlatformException);
  EXPECT_TRUE(client->isValid());
  EXPECT_EQ(echo(client, "after"), "after");
}

namespace {

// A real TCP channel that keeps the bytes of each of its sends (each one vectored system call).
class RecordingChannel final : public IByteChannel {
 public:
  using Sends = std::vector<std::vector<std::uint8_t>>;
  RecordingChannel(std::unique_ptr<IByteChannel> real, std::shared_ptr<Sends> sends)
      : _real(std::move(real)), _sends(std::move(sends)) {}
  void send(std::span<const std::uint8_t> bytes, Clock::time_point deadline) override {
    const std::span<const std::uint8_t> one[] = {bytes};
    sendPieces(one, deadline);
  }
  void sendPieces(std::span<const std::span<const std::uint8_t>> pieces,
                  Clock::time_point deadline, bool more = false) override {
    auto& sent = _sends->emplace_back();
    for (const auto piece : pieces) sent.insert(sent.end(), piece.begin(), piece.end());
    _real->sendPieces(pieces, deadline, more);
  }
  void push() noexcept override { _real->push(); }
  std::size_t receive(std::span<std::uint8_t> buffer, Clock::time_point deadline) override {
    return _real->receive(buffer, deadline);
  }
  void interrupt() noexcept override { _real->interrupt(); }
  void close() noexcept override { _real->close(); }
  std::string description() const override { return _real->description(); }

 private:
  std::unique_ptr<IByteChannel> _real;
  std::shared_ptr<Sends> _sends;
};

// The frames in `bytes`: their types and call ids (0 for a hello).
std::vector<std::pair<std::uint8_t, std::uint32_t>> framesIn(const std::vector<std::uint8_t>& bytes) {
  CFrameDecoder decoder(1 << 20, 512);
  auto room = decoder.prepare(bytes.size());
  std::copy(bytes.begin(), bytes.end(), room.begin());
  decoder.commit(bytes.size());
  std::vector<std::pair<std::uint8_t, std::uint32_t>> frames;
  CFrameDecoder::Frame frame;
  while (decoder.next(frame) == CFrameDecoder::EResult::kFrame) {
    CWireFormat::Request request;
    std::string why;
    if (frame.type == CWireFormat::kRequest && !CWireFormat::decodeRequest(frame.payload, request, why))
      ADD_FAILURE() << why;
    frames.emplace_back(frame.type, request.callID);
  }
  return frames;
}

}  // namespace

// A client that does not wait for the server's hello sends its own in the first call's send;
// one that asks to wait for the server's after all sends it alone, and is answered.
TEST_F(ConnectionSocket, TheHelloLeavesInTheFirstCallsSendOrAloneWhenTheClientWaitsForItsAnswer) {
  const std::uint16_t port = publishTCP();
  auto sendPort = CSendPort::NewForIPv4("127.0.0.1", port);
  using Frames = std::vector<std::pair<std::uint8_t, std::uint32_t>>;
  const auto recorded = [&](const char* name, std::shared_ptr<RecordingChannel::Sends> sends) {
    return CConnection::NewClientOnChannel(
        [sendPort, sends](IByteChannel::Clock::time_point deadline) -> std::unique_ptr<IByteChannel> {
          return std::make_unique<RecordingChannel>(CSocketChannel::connect(*sendPort, deadline),
                                                    sends);
        },
        name);
  };
  auto sends = std::make_shared<RecordingChannel::Sends>();
  auto client = recorded("hello with the call", sends);
  auto proxy = client->rootProxyWithoutWaiting();
  proxy->setProtocol(EchoProtocol());
  EXPECT_TRUE(sends->empty());
  for (const char* word : {"first", "second"}) {
    CRemoteArguments a{CRemoteValue::text(word), CRemoteValue::nullText()};
    proxy->send("echo:into:", a);
    EXPECT_EQ(a[1].textValue(), word);
  }
  ASSERT_EQ(sends->size(), 2u);
  EXPECT_EQ(framesIn(sends->at(0)), (Frames{{CWireFormat::kHello, 0}, {CWireFormat::kRequest, 1}}));
  EXPECT_EQ(framesIn(sends->at(1)), (Frames{{CWireFormat::kRequest, 2}}));

  auto waits = std::make_shared<RecordingChannel::Sends>();
  auto waiting = recorded("waits after all", waits);
  waiting->rootProxyWithoutWaiting()->setProtocol(EchoProtocol());
  proxyOf(waiting);  // rootProxy(): no call, the server's hello awaited
  ASSERT_EQ(waits->size(), 1u);
  EXPECT_EQ(framesIn(waits->front()), (Frames{{CWireFormat::kHello, 0}}));
  EXPECT_EQ(echo(waiting, "then"), "then");
  EXPECT_EQ(waits->size(), 2u);
}

// What a client sent before the server took its connection is read as the server takes it: a
// hello with a call is answered, and the child has the client's address; bytes that come only
// after the accept are answered too; part of a hello, or nothing, still ends the connection
// within the request timeout.
TEST_F(ConnectionSocket, WhatCameBeforeTheAcceptIsReadAtOnceAndAHelloStillHasItsDeadline) {
  const std::uint16_t port = publishTCP();
  server.run([this] {
    for (auto& c : servers) c->setRequestTimeout(0.3);
  });
  // Connected and sent while the server's loop is busy, so that the bytes wait for the accept.
  const auto sentBeforeTheAccept = [&](const std::vector<std::uint8_t>& bytes) {
    return server.run([&] {
      auto raw = std::make_unique<RawClient>(port);
      if (!bytes.empty()) raw->send(bytes);
      return raw;
    });
  };
  std::vector<std::uint8_t> hello;
  CWireFormat::appendHello(hello);
  std::vector<std::uint8_t> helloAndCall = hello;
  const CRemoteArguments early{CRemoteValue::text("early"), CRemoteValue::nullText()};
  CWireFormat::appendRequest(helloAndCall, 7, *EchoProtocol()->find("echo:into:"), early);

  auto answered = sentBeforeTheAccept(helloAndCall);
  CFrameDecoder decoder(CConnection::kDefaultMaxFrameSize);
  CFrameDecoder::Frame frame;
  ASSERT_TRUE(answered->receiveFrame(decoder, frame));
  EXPECT_EQ(frame.type, CWireFormat::kHello);
  ASSERT_TRUE(answered->receiveFrame(decoder, frame));
  CWireFormat::Reply reply;
  std::string why;
  ASSERT_TRUE(CWireFormat::decodeReply(frame.payload, reply, why)) << why;
  EXPECT_EQ(reply.callID, 7u);
  ASSERT_EQ(reply.values.size(), 1u);
  EXPECT_EQ(reply.values[0].textValue(), "early");
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(answered->fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  const std::string address = "tcp 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + " ";
  ASSERT_TRUE(book.lastChild());
  EXPECT_NE(book.lastChild()->description().find(address), std::string::npos)
      << book.lastChild()->description();

  // Nothing before the accept: the child waits for the bytes, and they are answered.
  RawClient later(port);
  std::this_thread::sleep_for(50ms);  // taken by now
  later.send(helloAndCall);
  CFrameDecoder laterDecoder(CConnection::kDefaultMaxFrameSize);
  ASSERT_TRUE(later.receiveFrame(laterDecoder, frame));
  EXPECT_EQ(frame.type, CWireFormat::kHello);
  ASSERT_TRUE(later.receiveFrame(laterDecoder, frame));
  ASSERT_TRUE(CWireFormat::decodeReply(frame.payload, reply, why)) << why;
  EXPECT_EQ(reply.callID, 7u);

  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } unfinished[] = {{"part of a hello", {hello.begin(), hello.begin() + 6}}, {"nothing", {}}};
  for (const auto& c : unfinished) {
    SCOPED_TRACE(c.what);
    auto silent = sentBeforeTheAccept(c.bytes);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent->closedByServer());  // else the client's 10 s safety net
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// A posted call whose reply is late times out like a sent one, and its reply, when it comes,
// is dropped rather than taken for the next call's.
TEST_F(ConnectionSocket, APostedCallThatTimesOutDropsItsLateReply) {
  const std::uint16_t port = publishTCP();
  auto client = CConnection::NewClient(CSendPort::NewForIPv4("127.0.0.1", port));
  auto proxy = proxyOf(client);
  client->setReplyTimeout(0.05);
  CRemoteArguments none;
  const std::uint32_t slow = proxy->post("waitForGate", none);
  try {
    proxy->receive(slow, none);
    FAIL() << "no time-out";
  } catch (const CPlatformException& e) {
    EXPECT_EQ(e.name(), CPlatformException::kPortTimeoutException);
  }
  root.entered.get_future().wait();
  root.gate.set_value();
  client->setReplyTimeout(CConnection::kDefaultTimeout);
  CRemoteArguments mine{CRemoteValue::text("mine"), CRemoteValue::nullText()};
  const std::uint32_t id = proxy->post("echo:into:", mine);
  proxy->receive(id, mine);
  EXPECT_EQ(mine[1].textValue(), "mine");
  EXPECT_THROW(proxy->receive(slow, none), CPlatformException);
}

TEST_F(ConnectionSocket, ClientGoneIsAChildDeathOnTheServerThread) {
  const std::uint16_t port = publishTCP();
  auto client = CConnection::NewClient(CSendPort::NewForIPv4("127.0.0.1", port));
  proxyOf(client);
  const std::int64_t child = whoCalls(client);
  client = nullptr;  // the last handle: the socket closes
  ASSERT_TRUE(book.waitForDeaths(1));
  EXPECT_TRUE(book.isChild(child));
}

TEST_F(ConnectionSocket, UnpublishingKillsTheChildrenAndLaterCallsFail) {
  const std::uint16_t port = publishTCP();
  auto client = CConnection::NewClient(CSendPort::NewForIPv4("127.0.0.1", port));
  proxyOf(client);
  EXPECT_EQ(echo(client, "before"), "before");
  server.run([this] {
    for (auto& c : servers) c->invalidate();
    servers.clear();
  });
  ASSERT_TRUE(book.waitForDeaths(1));
  CRemoteArguments a{CRemoteValue::text("after"), CRemoteValue::nullText()};
  EXPECT_THROW(client->rootProxy()->send("echo:into:", a), CPlatformException);
  EXPECT_THROW(client->rootProxy(), CPlatformException);
  // Nothing listens on the port any more.
  auto late = CConnection::NewClient(CSendPort::NewForIPv4("127.0.0.1", port));
  try {
    late->rootProxy();
    FAIL() << "connected to an unpublished server";
  } catch (const CPlatformException& e) {
    EXPECT_EQ(e.name(), CPlatformException::kInvalidSendPortException);
    EXPECT_NE(e.reason().find("refused"), std::string::npos) << e.reason();
  }
}

TEST_F(ConnectionSocket, LateReplyAfterATimeOutIsNeverTakenForTheNextOne) {
  const std::uint16_t port = publishTCP();
  auto client = CConnection::NewClient(CSendPort::NewForIPv4("127.0.0.1", port));
  proxyOf(client);
  client->setReplyTimeout(0.05);  // changed on the open connection
  CRemoteArguments none;
  try {
    client->rootProxy()->send("waitForGate", none);
    FAIL() << "no time-out";
  } catch (const CPlatformException& e) {
    EXPECT_EQ(e.name(), CPlatformException::kPortTimeoutException);
  }
  root.entered.get_future().wait();
  root.gate.set_value();  // the late reply goes out now
  client->setReplyTimeout(CConnection::kDefaultTimeout);
  EXPECT_EQ(echo(client, "mine"), "mine");
  EXPECT_TRUE(client->isValid());
}

// invalidate() and isValid() never wait for a call in progress: the call fails at once, as
// from a dead connection, however long its server would have taken.
TEST_F(ConnectionSocket, InvalidateFromAnotherThreadEndsACallThatWaitsForItsServer) {
  const std::uint16_t port = publishTCP();
  auto client = CConnection::NewClient(CSendPort::NewForIPv4("127.0.0.1", port));
  proxyOf(client);
  auto call = std::async(std::launch::async, [client] {
    CRemoteArguments none;
    try {
      client->rootProxy()->send("waitForGate", none);
    } catch (const CPlatformException& e) {
      return e.name();
    }
    return std::string("none");
  });
  root.entered.get_future().wait();  // the call waits for its reply now
  auto closing = std::async(std::launch::async, [client] {
    const bool wasValid = client->isValid();
    client->invalidate();
    return wasValid && !client->isValid();
  });
  const bool closed = closing.wait_for(10s) == std::future_status::ready;
  const bool failed = call.wait_for(10s) == std::future_status::ready;
  root.gate.set_value();  // the server answers only now
  EXPECT_TRUE(closed) << "invalidate() waited for the call";
  EXPECT_TRUE(failed) << "the call outlived its connection";
  EXPECT_TRUE(closing.get());
  EXPECT_EQ(call.get(), CPlatformException::kInvalidSendPortException);
}

TEST_F(ConnectionSocket, ClientsBeyondTheConnectionLimitAreClosedAndTheServerGoesOn) {
  const std::uint16_t port = publishTCP();
  auto lines = std::make_shared<std::vector<std::string>>();  // loop thread
  server.run([&] {
    servers[0]->setConnectionLimits(2, 0, [lines](const std::string& line) {
      lines->push_back(line);
    });
  });
  auto newClient = [port] {
    auto client = CConnection::NewClient(CSendPort::NewForIPv4("127.0.0.1", port));
    proxyOf(client);
    return client;
  };
  auto first = newClient(), second = newClient();
  EXPECT_EQ(echo(first, "1"), "1");
  EXPECT_EQ(echo(second, "2"), "2");
  for (int i = 0; i < 3; ++i) {  // beyond the limit: closed unanswered, one line for all
    RawClient extra(port);
    extra.sendHello();
    EXPECT_TRUE(extra.closedByServer());
  }
  EXPECT_EQ(server.run([&] { return lines->size(); }), 1u);
  EXPECT_NE(server.run([&] { return lines->front(); }).find("2 connections open"),
            std::string::npos);
  EXPECT_EQ(echo(first, "still"), "still");  // the open ones go on
  second->invalidate();
  ASSERT_TRUE(book.waitForDeaths(1));
  auto third = newClient();  // room again
  EXPECT_EQ(echo(third, "3"), "3");
}

// The options are set on the listening socket once per keepalive time and inherited by the
// sockets it accepts: every child, the first under a new time and those after it, has the time
// that was in force when it came.
TEST_F(ConnectionSocket, EveryChildHasTheKeepaliveTimeInForceAtItsAccept) {
  const std::uint16_t port = publishTCP();
  struct Case {
    unsigned seconds;
    int keepalive, idle, userTimeout;  // idle: only looked at with keepalive
  };
  const Case cases[] = {{40, 1, 20, 40000}, {0, 0, 0, 0}, {10, 1, 5, 10000}, {40, 1, 20, 40000}};
  for (const Case& c : cases) {
    server.run([&] { servers[0]->setConnectionLimits(0, c.seconds, nullptr); });
    for (int client = 0; client < 2; ++client) {
      SCOPED_TRACE("keepalive " + std::to_string(c.seconds) + " s, client " +
                   std::to_string(client));
      RawClient raw(port);
      raw.sendHello();
      CFrameDecoder decoder(CConnection::kDefaultMaxFrameSize);
      CFrameDecoder::Frame frame;
      ASSERT_TRUE(raw.receiveFrame(decoder, frame));  // accepted and tuned by now
      const int child = acceptedEndOf(raw.fd());
      ASSERT_GE(child, 0);
      EXPECT_EQ(intOption(child, IPPROTO_TCP, TCP_NODELAY), 1);
      EXPECT_EQ(intOption(child, SOL_SOCKET, SO_KEEPALIVE), c.keepalive);
      EXPECT_EQ(intOption(child, IPPROTO_TCP, TCP_USER_TIMEOUT), c.userTimeout);
      if (c.keepalive) {
        EXPECT_EQ(intOption(child, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
      }
    }
  }
}

TEST_F(ConnectionSocket, HungServerMakesTheCallTimeOut) {
  // A listener that accepts nothing: the connect completes in the backlog, no hello comes.
  auto silent = CReceivePort::NewTCPv4(0);
  auto client = CConnection::NewClient(CSendPort::NewForIPv4("127.0.0.1", silent->port()));
  client->setReplyTimeout(0.05);
  try {
    client->rootProxy();
    FAIL() << "no time-out";
  } catch (const CPlatformException& e) {
    EXPECT_EQ(e.name(), CPlatformException::kPortTimeoutException);
  }
  EXPECT_FALSE(client->isValid());
}

TEST_F(ConnectionSocket, AFirstFrameThatCannotBeAHelloFailsAtOnce) {
  // Stand-in servers whose first frame announces a length other than a hello's and then send
  // no more: the client need not wait its reply timeout for the rest.
  const std::vector<std::vector<std::uint8_t>> starts = {{0x00, 0x00, 0x10, 0x00, 0x02},
                                                         {0x00, 0x00, 0x00, 0x05, 0x01, 0x4B}};
  for (const auto& start : starts) {
    sockaddr_in a{};
    const int listener = loopbackListener(a);
    ASSERT_GE(listener, 0);
    std::thread fake([listener, start] {
      const int fd = ::accept(listener, nullptr, nullptr);
      const timeval limit{15, 0};  // safety net only: the client closes long before
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      std::uint8_t buffer[256];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(fd);
    });
    auto client = CConnection::NewClient(CSendPort::NewForIPv4("127.0.0.1", ntohs(a.sin_port)));
    client->setReplyTimeout(10);
    const auto began = std::chrono::steady_clock::now();
    try {
      client->rootProxy();
      ADD_FAILURE() << "a server without a hello was taken";
    } catch (const CPlatformException& e) {
      EXPECT_EQ(e.name(), CPlatformException::kPortReceiveException);
      EXPECT_NE(e.reason().find("not a remote-object server"), std::string::npos) << e.reason();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    client->invalidate();
    client = nullptr;
    fake.join();
    ::close(listener);
  }
}

TEST_F(ConnectionSocket, ServerThatDiesMidCallFailsTheCall) {
  // A stand-in server process: answers the hello, reads the request, and exits.
  sockaddr_in a{};
  const int listener = loopbackListener(a);
  ASSERT_GE(listener, 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::accept(listener, nullptr, nullptr);
    std::uint8_t buffer[256];
    std::vector<std::uint8_t> hello;
    CWireFormat::appendHello(hello);
    if (::recv(fd, buffer, hello.size(), MSG_WAITALL) == ssize_t(hello.size()) &&
        ::send(fd, hello.data(), hello.size(), 0) == ssize_t(hello.size()))
      ::recv(fd, buffer, sizeof buffer, 0);  // the request
    ::_exit(0);
  }
  ::close(listener);
  auto client = CConnection::NewClient(CSendPort::NewForIPv4("127.0.0.1", ntohs(a.sin_port)));
  client->setReplyTimeout(10);
  proxyOf(client);
  CRemoteArguments args{CRemoteValue::text("x"), CRemoteValue::nullText()};
  try {
    client->rootProxy()->send("echo:into:", args);
    FAIL() << "the call outlived its server";
  } catch (const CPlatformException& e) {
    EXPECT_EQ(e.name(), CPlatformException::kInvalidSendPortException);
  }
  EXPECT_FALSE(client->isValid());
  EXPECT_THROW(client->rootProxy()->send("echo:into:", args), CPlatformException);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST_F(ConnectionSocket, MisbehavingClientsLoseOnlyTheirOwnConnections) {
  const std::uint16_t port = publishTCP();
  server.run([this] {
    for (auto& c : servers) {
      c->setMaxFrameSize(64 * 1024);
      c->setRequestTimeout(0.3);  // for the client that stops inside a frame
    }
  });
  RawClient garbage(port), oversized(port), stalled(port), quitter(port);
  oversized.sendHello();
  stalled.sendHello();
  quitter.sendHello();

  constexpr int kClients = 50, kCalls = 20;
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> clients;
  std::promise<void> startHostile;
  std::shared_future<void> hostile = startHostile.get_future().share();
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      auto c = CConnection::NewClient(CSendPort::NewForIPv4("127.0.0.1", port));
      auto proxy = proxyOf(c);
      for (int k = 0; k < kCalls; ++k) {
        if (k == 2) hostile.wait();  // the rest of the calls run while the others misbehave
        const std::string text = std::to_string(i) + "/" + std::to_string(k);
        try {
          (echo(c, text) == text ? answered : wrong)++;
        } catch (const CPlatformException&) {
          ++wrong;
        }
      }
    });
  startHostile.set_value();
  garbage.send({0xDE, 0xAD, 0xBE, 0xEF, 0, 1, 2, 3, 4, 5, 6, 7, 8});
  oversized.send({0, 0x10, 0, 0, 2});  // announces 1 MiB, beyond the 64 KiB limit
  stalled.send({0, 0, 0, 40, 2, 0, 0, 0, 1});  // 5 of 44 bytes, then nothing
  quitter.send({0, 0, 0, 40, 2, 0, 0});
  quitter.close();  // gone in the middle of a frame
  EXPECT_TRUE(garbage.closedByServer());
  EXPECT_TRUE(oversized.closedByServer());
  EXPECT_TRUE(stalled.closedByServer());
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, kClients * kCalls);
  EXPECT_EQ(wrong, 0);
  // Deaths: the 50 good clients (gone with their threads) and the three that said hello.
  EXPECT_TRUE(book.waitForDeaths(kClients + 3));
  auto after = CConnection::NewClient(CSendPort::NewForIPv4("127.0.0.1", port));
  proxyOf(after);
  EXPECT_EQ(echo(after, "still here"), "still here");
}

TEST_F(ConnectionSocket, AClientThatReadsNoRepliesIsHeldBackAndThenServedInFull) {
  // Calls sent back to back while their replies are not read: the server stops reading them
  // once its unsent replies pass its bound, and reads on as they go out.
  const std::uint16_t port = publishTCP();
  RawClient client(port, 4096);
  // About 10 MB of replies: beyond what the server's socket buffer takes (4 MB at most here)
  // and then beyond the server's bound.
  constexpr std::uint32_t kCalls = 600;
  constexpr std::size_t kText = 16384;
  const CRemoteProtocolRef protocol = EchoProtocol();
  const CRemoteMethod& echo = *protocol->find("echo:into:");
  std::thread sender([&] {
    std::vector<std::uint8_t> bytes;
    CWireFormat::appendHello(bytes);
    for (std::uint32_t id = 1; id <= kCalls; ++id)
      CWireFormat::appendRequest(bytes, id, echo,
                                 {CRemoteValue::text(std::string(kText, char('a' + id % 26))),
                                  CRemoteValue::nullText()});
    client.send(bytes);  // blocks while the server holds back
  });
  std::this_thread::sleep_for(200ms);  // lets the replies pile up before any is read
  CFrameDecoder decoder(CConnection::kDefaultMaxFrameSize);
  CFrameDecoder::Frame frame;
  ASSERT_TRUE(client.receiveFrame(decoder, frame));
  EXPECT_EQ(frame.type, CWireFormat::kHello);
  std::uint32_t answered = 0;
  for (std::uint32_t id = 1; id <= kCalls; ++id) {
    if (!client.receiveFrame(decoder, frame)) break;
    CWireFormat::Reply reply;
    std::string why;
    ASSERT_TRUE(CWireFormat::decodeReply(frame.payload, reply, why)) << why;
    ASSERT_EQ(reply.callID, id);
    ASSERT_EQ(reply.values.size(), 1u);
    EXPECT_EQ(reply.values[0].textValue(), std::string(kText, char('a' + id % 26)));
    ++answered;
  }
  sender.join();
  EXPECT_EQ(answered, kCalls);
}

// A client that has read every reply while its child keeps the buffer of many replies from
// before holds only the reply now on its way, not that buffer, against the reply budget.
TEST_F(ConnectionSocket, KeptBufferMemoryDoesNotCountAsHeldReplies) {
  publishTCP();
  constexpr std::size_t kWindow = 64 * 1024;
  auto pair = test::MakeMemoryStreamPair(server.loop, kWindow);
  server.run([&] { servers[0]->acceptStream(std::move(pair.server), "memory peer"); });
  const CRemoteProtocolRef protocol = EchoProtocol();
  const CRemoteMethod& fill = *protocol->find("fill:into:");
  const auto ask = [&](std::uint32_t id, std::int32_t size) {
    std::vector<std::uint8_t> bytes;
    CWireFormat::appendRequest(bytes, id, fill, {CRemoteValue::int32(size), CRemoteValue::nullText()});
    pair.client->send(bytes, IByteChannel::Clock::time_point::max());
  };
  CFrameDecoder decoder(CConnection::kDefaultMaxFrameSize);
  CFrameDecoder::Frame frame;
  const auto receiveFrame = [&] {
    const auto limit = IByteChannel::Clock::now() + 10s;
    while (decoder.next(frame) == CFrameDecoder::EResult::kNeedMore) {
      const std::size_t n = pair.client->receive(decoder.prepare(4096), limit);
      if (n == 0) return false;
      decoder.commit(n);
    }
    return true;
  };
  // 40 replies of 16,000 bytes each, texts copied into the reply buffer, written as one.
  std::vector<std::uint8_t> hello;
  CWireFormat::appendHello(hello);
  pair.client->send(hello, IByteChannel::Clock::time_point::max());
  for (std::uint32_t id = 1; id <= 40; ++id) ask(id, 16000);
  for (int i = 0; i <= 40; ++i) ASSERT_TRUE(receiveFrame()) << i;
  auto* child = dynamic_cast<CChildConnection*>(book.lastChild().get());
  ASSERT_NE(child, nullptr);
  // One reply larger than the window: part of it waits, while the buffer of the 40 is kept.
  constexpr std::size_t kLarge = 100000;
  ask(41, std::int32_t(kLarge));
  const auto limit = std::chrono::steady_clock::now() + 10s;
  std::size_t held = 0;
  while ((held = server.run([&] { return servers[0]->heldReplyBytes(); })) == 0 &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  EXPECT_GT(held, kWindow / 2);
  EXPECT_LE(held, kLarge + 64);
  EXPECT_GE(child->heldBuffers(), 40u * 16000u);  // the kept buffer was there all along
  ASSERT_TRUE(receiveFrame());
  CWireFormat::Reply reply;
  std::string why;
  ASSERT_TRUE(CWireFormat::decodeReply(frame.payload, reply, why)) << why;
  EXPECT_EQ(reply.callID, 41u);
  EXPECT_EQ(reply.values.at(0).textValue(), std::string(kLarge, 'f'));
}

// The peak resident memory of this process since the last call, in bytes.
std::size_t residentPeakSinceLastCall() {
  std::size_t peak = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) peak = std::size_t(std::stoull(line.substr(6))) * 1024;
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  return peak;
}

TEST_F(ConnectionSocket, ClientsThatNeverReadStayWithinTheReplyBudgetWhileGoodClientsAreServed) {
  // 200 clients ask for 1 MiB of replies each and read none (200 MiB in all); the server holds
  // at most its budget of 16 MiB for them, closing those that hold the most, while 50 clients
  // that read get every answer.
  constexpr std::size_t kBudget = 16 << 20;
  constexpr int kSilent = 200, kGood = 50, kCallsEach = 20;
  const std::string name = uniqueName("budget");
  ASSERT_TRUE(publishLocal(name));
  server.run([&] { servers[0]->setReplyBudget(kBudget); });
  const CRemoteProtocolRef protocol = EchoProtocol();
  const CRemoteMethod& fill = *protocol->find("fill:into:");
  std::vector<std::uint8_t> requests;
  CWireFormat::appendHello(requests);
  for (std::uint32_t id = 1; id <= 4; ++id)
    CWireFormat::appendRequest(requests, id, fill, {CRemoteValue::int32(256 << 10), CRemoteValue::nullText()});

  residentPeakSinceLastCall();
  const std::size_t before = residentPeakSinceLastCall();
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<RawClient>(name));
    silent.back()->send(requests);
  }
  auto good = std::make_shared<std::atomic<int>>(0);
  std::vector<std::function<void()>> tasks;
  for (int c = 0; c < kGood; ++c)
    tasks.emplace_back([name, good, c] {
      auto client = CConnection::NewClient(CSendPort::NewForLocalName(name));
      proxyOf(client);
      for (int i = 0; i < kCallsEach; ++i) {
        const std::string text = std::to_string(c) + "/" + std::to_string(i);
        if (echo(client, text) == text) ++*good;
      }
      CRemoteArguments a{CRemoteValue::int32(100000), CRemoteValue::nullText()};
      client->rootProxy()->send("fill:into:", a);
      if (a[1].textValue() == std::string(100000, 'f')) ++*good;
      client->invalidate();
    });
  ASSERT_TRUE(test::finishWithin(60s, std::move(tasks)));
  EXPECT_EQ(good->load(), kGood * (kCallsEach + 1));
  // The server has taken every silent client's calls by now, held what fits and closed the
  // ones that held the most.
  EXPECT_TRUE(book.waitForDeaths(kGood + kSilent / 2));
  const std::size_t held = server.run([&] { return servers[0]->heldReplyBytes(); });
  EXPECT_LE(held, kBudget);
  const std::size_t peak = residentPeakSinceLastCall();
  const std::size_t grown = peak > before ? peak - before : 0;
  // Under the sanitizers resident memory says little about the server: ThreadSanitizer's shadow
  // grows with every byte the test touches, and AddressSanitizer keeps freed blocks in its
  // quarantine (256 MiB) instead of giving them back. The server's own count above still holds.
  if (kSanitized) return;
  EXPECT_LT(grown, kBudget + (24u << 20)) << "peak resident memory grew by " << grown << " bytes";
}

TEST_F(ConnectionSocket, SendPortsParseAddressesAsTheSystemDoes) {
  EXPECT_FALSE(CSendPort::NewForIPv4("not an address", 1));
  EXPECT_FALSE(CSendPort::NewForIPv6("127.0.0.1", 1, 0));
  auto v6 = CSendPort::NewForIPv6("fe80::203:93ff:fe12:3456", 7000, 4);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->description(), "tcp [fe80::203:93ff:fe12:3456%4]:7000");
  EXPECT_EQ(CSendPort::NewForIPv4("10.0.0.5", 7000)->description(), "tcp 10.0.0.5:7000");
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(7000);
  in.sin_addr.s_addr = htonl(0x0A000005);
  EXPECT_EQ(CSendPort::NewForSocketAddress(&in, sizeof in)->kind(),
            CSendPort::EKind::kSocketAddress);
  EXPECT_THROW(CSendPort::NewForSocketAddress(&in, 12), CPlatformException);
  try {
    CSendPort::NewForTCPHost("", 1);  // refused by the resolver without asking the network
    FAIL() << "resolved an empty host name";
  } catch (const CPlatformException& e) {
    EXPECT_EQ(e.name(), CPlatformException::kInvalidSendPortException);
    EXPECT_NE(e.reason().find("resolve host ''"), std::string::npos) << e.reason();
  }
  EXPECT_THROW(CConnection::NewClient(nullptr), CPlatformException);
  EXPECT_THROW(CConnection::NewServer(nullptr), CPlatformException);
}

namespace {

// On a thread's own loop: a TCP server of `root` on 127.0.0.1 and a client of it whose one
// call has been answered (so that the server has one child, taken), the loop run meanwhile.
struct OneCallServed {
  explicit OneCallServed(IRemoteObject& root) {
    CRunLoopRef loop = CRunLoop::current();
    server = CConnection::NewServer(CReceivePort::NewTCPv4(0));
    server->setRootObject(&root);
    client = CConnection::NewClient(
        CSendPort::NewForIPv4("127.0.0.1", server->receivePort()->port()));
    std::thread caller([&] {
      auto proxy = client->rootProxy();
      proxy->setProtocol(EchoProtocol());
      CRemoteArguments a{CRemoteValue::text("x"), CRemoteValue::nullText()};
      proxy->send("echo:into:", a);
      EXPECT_EQ(a[1].textValue(), "x");
      loop->stop();
    });
    loop->runFor(10s);
    caller.join();
  }
  CConnectionRef server, client;
};

}  // namespace

TEST(ConnectionLifetime, ClosedServersDoNotKeepTheirRunLoopAlive) {
  // A thread publishes, takes a client, closes everything and ends without running its loop
  // again: the aborted operations left queued must not keep the loop (and what its callbacks
  // hold) alive.
  std::weak_ptr<int> sentinel;
  EchoRoot root;
  std::thread([&] {
    auto held = std::make_shared<int>(1);
    sentinel = held;
    CRunLoop::current()->addTimer(std::chrono::hours(1), [held] {});
    OneCallServed served(root);
    served.server->invalidate();
    served.server = nullptr;
    served.client->invalidate();
  }).join();
  EXPECT_TRUE(sentinel.expired());
}

TEST(ConnectionLifetime, AThreadThatEndsWithAConnectionOpenFreesItsServerAndChild) {
  // The server is invalidated from another thread while its loop no longer runs, and the
  // thread ends with a client's connection still open: the queued close, the waiting accept
  // and the child's waiting read must go with the thread instead of keeping the listener, the
  // child and the loop alive through one another.
  EchoRoot root;
  CRunLoopRef loop;
  CConnectionRef client;
  std::weak_ptr<const void> childSeen;
  std::thread([&] {
    loop = CRunLoop::current();
    OneCallServed served(root);
    client = served.client;
    const auto children = served.server->children();
    ASSERT_EQ(children.size(), 1u);
    auto token = std::make_shared<int>();
    children.front()->addToken(token);
    childSeen = token;
    std::thread([&] { served.server->invalidate(); }).join();  // posted; the loop never runs it
  }).join();
  EXPECT_TRUE(childSeen.expired()) << "the child outlived its loop's thread";
  EXPECT_EQ(loop->retainCount(), 1) << "the server or its child still holds the loop";
  client->invalidate();
}
