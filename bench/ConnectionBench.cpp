// Benchmarks of remote-object connections: the round trip of one call (16 B to 900 KiB) over TCP
// on loopback and over a local name, each beside a raw blocking ping-pong of the same sizes on
// the same kind of socket; a session (connect, hello, one call, close) beside a raw connect
// with one exchange; calls per second with 8, 64 and 256 clients against one server thread,
// each beside a hand-written epoll server on the same kind of socket; memory per idle
// connection. Raw ping-pongs that wait and work in other ways, and the wake-up of a blocked
// thread, show what placement does to a round trip; where Cap'n Proto is installed, its RPC
// over a Unix socket runs beside them (bench/capnp). Every round trip reports p50, p99 and
// p99.9 per call; "--placement=" puts client and server threads (bench/BenchPlacement.h). With
// "--calls-for-strace=N" it makes N calls and exits, for `strace -c -f`
// ("--capnp-calls-for-strace=N" the same for Cap'n Proto).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "Platform/CConnection.h"
#include "Platform/CRunLoop.h"
#include "Platform/CWireFormat.h"
#include "Platform/IConnectionDelegate.h"
#include "Platform/IRemoteObject.h"
#include "BenchPlacement.h"
#include "RawSockets.h"
#ifdef KAVRA_BENCH_CAPNP
#include "CapnpRoundTrip.h"
#endif

using namespace kavra;

namespace {

CRemoteProtocolRef EchoProtocol() {
  auto p = CRemoteProtocol::New("PBench");
  p->declare("echo:into:", {{ERemoteDirection::kIn, ERemoteType::kText},
                            {ERemoteDirection::kOut, ERemoteType::kText}});
  return p;
}

class EchoRoot : public IRemoteObject {
 public:
  const CRemoteProtocol& remoteProtocol() const override { return *_protocol; }
  // Moves the text: the service's own copying is not the connection's cost.
  CRemoteValue performSelector(const CRemoteMethod&, CRemoteArguments& a) override {
    a[1] = std::move(a[0]);
    return CRemoteValue::nullText();
  }

 private:
  CRemoteProtocolRef _protocol = EchoProtocol();
};

class CountingDelegate : public IConnectionDelegate {
 public:
  bool makeNewConnection(CConnection&, CConnection&) override {
    ++accepted;
    return true;
  }
  std::atomic<int> accepted{0};
};

// One server (TCP v4 port and a local name) on its own run-loop thread, for the whole run.
class Server {
 public:
  static Server& shared() {
    static Server server;
    return server;
  }
  std::uint16_t port = 0;
  std::string name = "bench." + std::to_string(::getpid());
  CountingDelegate delegate;

 private:
  Server() {
    std::promise<void> ready;
    _thread = std::thread([this, &ready] {
      bench::pinServerThread();
      auto tcp = CConnection::NewServer(CReceivePort::NewTCPv4(0));
      auto local = CConnection::NewServer(CReceivePort::NewLocal());
      for (auto& c : {tcp, local}) {
        c->setRootObject(&_root);
        c->setDelegate(&delegate);
      }
      local->registerName(name);
      port = tcp->receivePort()->port();
      ready.set_value();
      CRunLoop::current()->run();
    });
    ready.get_future().wait();
    _thread.detach();  // serves until the process ends
  }
  EchoRoot _root;
  std::thread _thread;
};

// Frame sizes of one echo call carrying `bytes` of text, so the raw ping-pong moves the same.
std::size_t requestSize(std::size_t bytes) { return 28 + bytes; }
std::size_t replySize(std::size_t bytes) { return 18 + bytes; }

CConnectionRef connectTCP() {
  return CConnection::NewClient(CSendPort::NewForIPv4("127.0.0.1", Server::shared().port));
}
CConnectionRef connectLocal() {
  return CConnection::NewClient(CSendPort::NewForLocalName(Server::shared().name));
}

void roundTrips(benchmark::State& state, CConnectionRef client) {
  bench::pinClientThread(state);
  auto proxy = client->rootProxy();
  proxy->setProtocol(EchoProtocol());
  const std::string text(std::size_t(state.range(0)), 'x');
  CRemoteArguments args{CRemoteValue::text(text), CRemoteValue::nullText()};
  bench::Latencies latencies(state);
  for (auto _ : state) {
    bench::Lap lap(latencies);
    proxy->send("echo:into:", args);
    benchmark::DoNotOptimize(args[1]);
  }
  if (args[1].textValue() != text) state.SkipWithError("wrong echo");
  state.SetItemsProcessed(state.iterations());
  client->invalidate();
}

void BM_RoundTrip_TCP(benchmark::State& state) { roundTrips(state, connectTCP()); }
void BM_RoundTrip_LocalName(benchmark::State& state) { roundTrips(state, connectLocal()); }

// A whole session: connect, the hellos, one 16-byte call, close, as the service client makes it:
// the call goes out behind the hello, and the server's hello comes with its reply.
void sessions(benchmark::State& state, bool local) {
  bench::pinClientThread(state);
  CRemoteArguments args{CRemoteValue::text(std::string(16, 'x')), CRemoteValue::nullText()};
  bench::Latencies latencies(state);
  for (auto _ : state) {
    bench::Lap lap(latencies);
    auto client = local ? connectLocal() : connectTCP();
    auto proxy = client->rootProxyWithoutWaiting();
    proxy->setProtocol(EchoProtocol());
    proxy->send("echo:into:", args);
    client->invalidate();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Session_TCP(benchmark::State& state) { sessions(state, false); }
void BM_Session_LocalName(benchmark::State& state) { sessions(state, true); }

// --- raw blocking ping-pong --------------------------------------------------------------

using bench::readAll;

// How a raw side waits for its peer's bytes: blocked in recv(MSG_WAITALL); in epoll_wait before
// each non-blocking recv; spinning on non-blocking recv (no sleep, no wake-up); trying recv
// first and waiting in epoll_wait only on EAGAIN, registered for input and output,
// edge-triggered (the way Cap'n Proto's event loop waits: each read by the peer reports
// EPOLLOUT); or trying non-blocking recv with sched_yield() in between for up to
// kYieldWindow before blocking in recv.
enum class EWait { kBlocking, kEpoll, kSpin, kEpollEdge, kYield };
constexpr auto kYieldWindow = std::chrono::microseconds(20);

class Waiter {
 public:
  Waiter(int fd, EWait wait) : _fd(fd), _wait(wait) {
    if (wait == EWait::kBlocking || wait == EWait::kSpin) return;
    _ep = ::epoll_create1(0);
    epoll_event ev{};
    ev.events = wait == EWait::kEpoll ? EPOLLIN : EPOLLIN | EPOLLOUT | EPOLLET;
    ::epoll_ctl(_ep, EPOLL_CTL_ADD, fd, &ev);
  }
  ~Waiter() {
    if (_ep >= 0) ::close(_ep);
  }
  // Exactly `size` bytes; false when the peer closed or failed first.
  bool read(char* data, std::size_t size) {
    if (_wait == EWait::kBlocking) return readAll(_fd, data, size);
    if (_wait == EWait::kYield) return readYielding(data, size);
    if (_wait == EWait::kEpollEdge) return readEdge(data, size);
    std::size_t got = 0;
    while (got < size) {
      if (_wait == EWait::kEpoll) {
        epoll_event ev;
        if (::epoll_wait(_ep, &ev, 1, -1) < 0) continue;
      }
      const ssize_t n = ::recv(_fd, data + got, size - got, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;
      }
      got += std::size_t(n);
    }
    return true;
  }

 private:
  bool readYielding(char* data, std::size_t size) {
    const auto end = std::chrono::steady_clock::now() + kYieldWindow;
    std::size_t got = 0;
    while (got < size && std::chrono::steady_clock::now() < end) {
      const ssize_t n = ::recv(_fd, data + got, size - got, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n > 0) {
        got += std::size_t(n);
      } else if (errno == EAGAIN) {
        ::sched_yield();
      } else if (errno != EINTR) {
        return false;
      }
    }
    return got == size || readAll(_fd, data + got, size - got);
  }
  bool readEdge(char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::recv(_fd, data + got, size - got, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n > 0) {
        got += std::size_t(n);
        continue;
      }
      if (errno != EAGAIN && errno != EINTR) return false;
      epoll_event ev;
      ::epoll_wait(_ep, &ev, 1, -1);
    }
    return true;
  }
  int _fd, _ep = -1;
  EWait _wait;
};

// Keeps the processor busy for `d`: a stack's own work on a message, without a system call.
void busy(std::chrono::nanoseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
  }
}

// A stack's work per message in a raw exchange: `before` between the message that came and the
// one sent in answer, `after` between that send and the next wait.
struct Work {
  std::chrono::nanoseconds before{}, after{};
};

// A peer that answers each request of `in` bytes with `out` bytes on its own thread; both sides
// wait as `wait` says and work as `work` says.
void rawPingPong(benchmark::State& state, int family, EWait wait = EWait::kBlocking,
                 Work work = {}) {
  const std::size_t in = requestSize(std::size_t(state.range(0)));
  const std::size_t out = replySize(std::size_t(state.range(0)));
  int pair[2];
  if (family == AF_INET) {
    sockaddr_storage address;
    socklen_t length = 0;
    const int listener = bench::listenOnLoopback(AF_INET, address, length);
    pair[0] = bench::connectTo(address, length);
    pair[1] = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    bench::noDelay(pair[1]);
  } else {
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
  }
  std::thread peer([&] {
    bench::pinServerThread();
    Waiter waiter(pair[1], wait);
    std::string request(in, '\0'), reply(out, 'y');
    while (waiter.read(request.data(), in)) {
      busy(work.before);
      if (::send(pair[1], reply.data(), out, MSG_NOSIGNAL) != ssize_t(out)) break;
      busy(work.after);
    }
  });
  bench::pinClientThread(state);
  Waiter waiter(pair[0], wait);
  std::string request(in, 'r'), reply(out, '\0');
  bench::Latencies latencies(state);
  for (auto _ : state) {
    bench::Lap lap(latencies);
    busy(work.before);
    ::send(pair[0], request.data(), in, MSG_NOSIGNAL);
    busy(work.after);
    if (!waiter.read(reply.data(), out)) state.SkipWithError("raw peer gone");
  }
  state.SetItemsProcessed(state.iterations());
  ::shutdown(pair[0], SHUT_RDWR);
  peer.join();
  ::close(pair[0]);
  ::close(pair[1]);
}

void BM_RawPingPong_TCP(benchmark::State& state) { rawPingPong(state, AF_INET); }
void BM_RawPingPong_Unix(benchmark::State& state) { rawPingPong(state, AF_UNIX); }
// Wait strategies, for what the placement does to a wake-up (docs/performance.md).
void BM_RawPingPong_Unix_Epoll(benchmark::State& state) {
  rawPingPong(state, AF_UNIX, EWait::kEpoll);
}
void BM_RawPingPong_Unix_Spin(benchmark::State& state) { rawPingPong(state, AF_UNIX, EWait::kSpin); }
void BM_RawPingPong_Unix_EpollEdge(benchmark::State& state) {
  rawPingPong(state, AF_UNIX, EWait::kEpollEdge);
}
void BM_RawPingPong_Unix_Yield(benchmark::State& state) {
  rawPingPong(state, AF_UNIX, EWait::kYield);
}
// BM_RawPingPong_Unix_Busy/16/B/A: blocking, with B ns of work before each send and A ns after
// it on both sides (a stack's own work, placed as it places it).
void BM_RawPingPong_Unix_Busy(benchmark::State& state) {
  rawPingPong(state, AF_UNIX, EWait::kBlocking,
              {std::chrono::nanoseconds(state.range(1)), std::chrono::nanoseconds(state.range(2))});
}

// BM_WakeUp_Unix/D: how long a thread blocked in recv takes to run again after a message that
// its peer sends D ns after the thread said it would block. The peer spins (it never sleeps), so
// only the sleeper's wake-up is timed: from the peer's send to the sleeper's return from recv.
void BM_WakeUp_Unix(benchmark::State& state) {
  const auto idle = std::chrono::nanoseconds(state.range(0));
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
  std::thread peer([&] {
    bench::pinServerThread();
    Waiter waiter(pair[1], EWait::kSpin);
    char announce;
    while (waiter.read(&announce, 1)) {
      busy(idle);
      const auto sent = std::chrono::steady_clock::now();
      if (::send(pair[1], &sent, sizeof sent, MSG_NOSIGNAL) != ssize_t(sizeof sent)) break;
    }
  });
  bench::pinClientThread(state);
  bench::Latencies wakeUps(state);
  for (auto _ : state) {
    ::send(pair[0], "w", 1, MSG_NOSIGNAL);
    std::chrono::steady_clock::time_point sent;
    if (!readAll(pair[0], reinterpret_cast<char*>(&sent), sizeof sent))
      state.SkipWithError("raw peer gone");
    wakeUps.add(std::chrono::steady_clock::now() - sent);
  }
  ::shutdown(pair[0], SHUT_RDWR);
  peer.join();
  ::close(pair[0]);
  ::close(pair[1]);
}

// The raw counterpart of a session: connect, one exchange of a session's bytes (the hellos and
// one call's request and reply), close.
void rawSessions(benchmark::State& state, int family) {
  const std::size_t in = 13 + requestSize(16), out = 13 + replySize(16);
  sockaddr_storage address;
  socklen_t length = 0;
  const int listener = bench::listenOnLoopback(family, address, length, "kavra.bench.session");
  std::thread peer([&] {
    bench::pinServerThread();
    std::string request(in, '\0'), reply(out, 'y');
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      if (family != AF_UNIX) bench::noDelay(fd);
      if (readAll(fd, request.data(), in)) ::send(fd, reply.data(), out, MSG_NOSIGNAL);
      ::close(fd);
    }
  });
  bench::pinClientThread(state);
  std::string request(in, 'r'), reply(out, '\0');
  bench::Latencies latencies(state);
  for (auto _ : state) {
    bench::Lap lap(latencies);
    const int fd = bench::connectTo(address, length);
    if (fd < 0 || ::send(fd, request.data(), in, MSG_NOSIGNAL) != ssize_t(in) ||
        !readAll(fd, reply.data(), out))
      state.SkipWithError("raw session failed");
    if (fd >= 0) ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  ::shutdown(listener, SHUT_RDWR);
  peer.join();
  ::close(listener);
}

void BM_RawSession_TCP(benchmark::State& state) { rawSessions(state, AF_INET); }
void BM_RawSession_Unix(benchmark::State& state) { rawSessions(state, AF_UNIX); }

// --- calls per second, 8, 64 and 256 clients, one server thread ---------------------------

void throughput(benchmark::State& state, CConnectionRef client) {
  bench::pinClientThread(state);
  auto proxy = client->rootProxy();
  proxy->setProtocol(EchoProtocol());
  CRemoteArguments args{CRemoteValue::text(std::string(32, 'c')), CRemoteValue::nullText()};
  bench::Latencies latencies(state);
  for (auto _ : state) {
    bench::Lap lap(latencies);
    proxy->send("echo:into:", args);
  }
  state.SetItemsProcessed(state.iterations());
  client->invalidate();
}

void BM_Throughput(benchmark::State& state) { throughput(state, connectTCP()); }
void BM_Throughput_LocalName(benchmark::State& state) { throughput(state, connectLocal()); }

// The same load against a hand-written level-triggered epoll echo server on one thread: the
// bound this machine sets for one server thread on loopback, whatever the library does.
class RawEpollServer {
 public:
  static RawEpollServer& shared(int family) {
    static RawEpollServer tcp(AF_INET), local(AF_UNIX);
    return family == AF_UNIX ? local : tcp;
  }
  sockaddr_storage address{};
  socklen_t length = 0;

 private:
  explicit RawEpollServer(int family) {
    const int listener = bench::listenOnLoopback(family, address, length, "kavra.bench.epoll");
    std::thread([listener, family] {
      bench::pinServerThread();
      const int ep = ::epoll_create1(0);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = listener;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
      char buffer[4096];
      epoll_event events[64];
      for (;;) {
        const int n = ::epoll_wait(ep, events, 64, -1);
        for (int i = 0; i < n; ++i) {
          const int fd = events[i].data.fd;
          if (fd == listener) {
            const int c = ::accept(listener, nullptr, nullptr);
            if (family != AF_UNIX) bench::noDelay(c);
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.fd = c;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
            continue;
          }
          const ssize_t r = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
          if (r <= 0) {
            ::close(fd);
            continue;
          }
          ::send(fd, buffer, std::size_t(r) - (requestSize(32) - replySize(32)), MSG_NOSIGNAL);
        }
      }
    }).detach();
  }
};

void rawEpollClients(benchmark::State& state, int family) {
  const RawEpollServer& server = RawEpollServer::shared(family);
  bench::pinClientThread(state);
  const int fd = bench::connectTo(server.address, server.length);
  std::string request(requestSize(32), 'r'), reply(replySize(32), '\0');
  bench::Latencies latencies(state);
  for (auto _ : state) {
    bench::Lap lap(latencies);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (!readAll(fd, reply.data(), reply.size())) state.SkipWithError("raw server gone");
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
}

void BM_RawEpollServer(benchmark::State& state) { rawEpollClients(state, AF_INET); }
void BM_RawEpollServer_Unix(benchmark::State& state) { rawEpollClients(state, AF_UNIX); }

// --- memory per idle connection ------------------------------------------------------------

long currentRSS() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  return 0;
}

// The clients live in a child process, so that only the server's memory is counted here.
void BM_MemoryPerIdleConnection(benchmark::State& state) {
  const int count = int(state.range(0));
  Server& server = Server::shared();
  for (auto _ : state) {
    const int before = server.delegate.accepted;
    const std::size_t heapBefore = ::mallinfo2().uordblks;
    const long rssBefore = currentRSS();
    int toChild[2];
    ::pipe(toChild);
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<int> fds;
      std::vector<std::uint8_t> hello;
      CWireFormat::appendHello(hello);
      for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
        ::send(fd, hello.data(), hello.size(), 0);
        fds.push_back(fd);
      }
      char c;
      (void)::read(toChild[0], &c, 1);  // hold the connections until the parent has measured
      ::_exit(0);
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.delegate.accepted - before < count && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the hellos' replies settle
    const double heap = double(::mallinfo2().uordblks - heapBefore) / count;
    const double rss = double(currentRSS() - rssBefore) / count;
    (void)::write(toChild[1], "x", 1);
    ::waitpid(pid, nullptr, 0);
    ::close(toChild[0]);
    ::close(toChild[1]);
    state.counters["heap_bytes_per_conn"] = heap;
    state.counters["rss_bytes_per_conn"] = rss;
    if (server.delegate.accepted - before < count) state.SkipWithError("not every client came");
  }
}

}  // namespace

// 16 B, 1 KiB, 64 KiB and 900 KiB of text per call.
#define KAVRA_SIZES ->Arg(16)->Arg(1024)->Arg(65536)->Arg(921600)
BENCHMARK(BM_RawPingPong_TCP) KAVRA_SIZES;
BENCHMARK(BM_RoundTrip_TCP) KAVRA_SIZES;
BENCHMARK(BM_RawPingPong_Unix) KAVRA_SIZES;
BENCHMARK(BM_RoundTrip_LocalName) KAVRA_SIZES;
BENCHMARK(BM_RawPingPong_Unix_Epoll)->Arg(16);
BENCHMARK(BM_RawPingPong_Unix_Spin)->Arg(16);
BENCHMARK(BM_RawPingPong_Unix_EpollEdge)->Arg(16);
BENCHMARK(BM_RawPingPong_Unix_Yield)->Arg(16);
BENCHMARK(BM_RawPingPong_Unix_Busy)
    ->Args({16, 8000, 0})->Args({16, 4000, 4000})->Args({16, 3000, 5000})->Args({16, 2000, 6000});
BENCHMARK(BM_WakeUp_Unix)->DenseRange(0, 20000, 2000)->Arg(30000)->Arg(100000);
BENCHMARK(BM_RawSession_TCP);
BENCHMARK(BM_Session_TCP);
BENCHMARK(BM_RawSession_Unix);
BENCHMARK(BM_Session_LocalName);
#define KAVRA_CLIENTS ->Threads(8)->Threads(64)->Threads(256)->UseRealTime()->MinTime(2.0)
BENCHMARK(BM_Throughput) KAVRA_CLIENTS;
BENCHMARK(BM_RawEpollServer) KAVRA_CLIENTS;
BENCHMARK(BM_Throughput_LocalName) KAVRA_CLIENTS;
BENCHMARK(BM_RawEpollServer_Unix) KAVRA_CLIENTS;
BENCHMARK(BM_MemoryPerIdleConnection)->Arg(1000)->Iterations(1)->UseRealTime();

// "--calls-for-strace=N [--strace-bytes=B] [--strace-local]": N calls of B bytes (16 by
// default) over TCP or the local name, then the process exits.
int callsForStrace(long calls, std::size_t bytes, bool local) {
  auto client = local ? connectLocal() : connectTCP();
  auto proxy = client->rootProxy();
  proxy->setProtocol(EchoProtocol());
  CRemoteArguments args{CRemoteValue::text(std::string(bytes, 'x')), CRemoteValue::nullText()};
  proxy->send("echo:into:", args);  // connected, buffers made: only the calls are counted
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  for (long k = 0; k < calls; ++k) proxy->send("echo:into:", args);
  ::getrusage(RUSAGE_SELF, &after);
  std::printf("page faults per call (client and server): %.2f minor, %.2f major\n",
              double(after.ru_minflt - before.ru_minflt) / double(calls),
              double(after.ru_majflt - before.ru_majflt) / double(calls));
  client->invalidate();
  return 0;
}

int main(int argc, char** argv) {
  long calls = 0;
  std::size_t bytes = 16;
  bool local = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--calls-for-strace=", 0) == 0) calls = std::stol(arg.substr(19));
    if (arg.rfind("--strace-bytes=", 0) == 0) bytes = std::stoul(arg.substr(15));
    if (arg == "--strace-local") local = true;
#ifdef KAVRA_BENCH_CAPNP
    if (arg.rfind("--capnp-calls-for-strace=", 0) == 0)
      return bench::capnpCallsForStrace(std::stol(arg.substr(25)));
#endif
  }
  if (calls > 0) return callsForStrace(calls, bytes, local);
  bench::Placement::parse(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
