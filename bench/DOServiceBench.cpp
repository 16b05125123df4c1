// Benchmarks of the service server and client on loopback: a whole client session (connect,
// authenticate, status(), disconnect) over IPv4 and IPv6, and one status() round trip on an
// open connection, each beside a raw blocking TCP exchange of the same frame sizes in the same
// run (a connect-exchange-close session, and a ping-pong on an open socket).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DOService/Client/CDOGenericClient.h"
#include "DOService/Server/CDOServer.h"
#include "DOService/Service/PDOService.h"
#include "Platform/CRunLoop.h"
#include "Platform/CWireFormat.h"
#include "RawSockets.h"

using namespace kavra;

namespace {

constexpr const char* kKey = "bench-key";

// One server, published over TCP (IPv4 and IPv6) with an access key, on its own run-loop
// thread for the whole run.
class Server {
 public:
  static Server& shared() {
    static Server server;
    return server;
  }
  unsigned short port = 0;

 private:
  Server() {
    std::promise<void> ready;
    _thread = std::thread([this, &ready] {
      _server = std::make_unique<CDOServer>(nullptr, ostrix::CSTR("bench"),
                                            ostrix::CSTR("kavra.bench"),
                                            ostrix::CSTR("the benchmark's service"), nullptr,
                                            nullptr);
      _server->setBusy(false);
      _server->setAccessKey(nullptr, ostrix::CSTR(kKey));
      port = _server->publish(0, false);
      ready.set_value();
      CRunLoop::current()->run();
    });
    ready.get_future().wait();
    _thread.detach();  // serves until the process ends
  }
  std::unique_ptr<CDOServer> _server;
  std::thread _thread;
};

// The frame sizes of one status: call and its reply, so that the raw exchanges move the same.
std::size_t frameSize(bool request) {
  const CRemoteMethod* method = PDOService::protocol()->find(PDOService::kStatus);
  CRemoteArguments arguments{CRemoteValue::int32(0)};
  std::vector<std::uint8_t> frame;
  if (request) {
    CWireFormat::appendRequest(frame, 1, *method, arguments);
  } else {
    CWireFormat::appendReply(frame, 1, CRemoteValue::nullText(), *method, arguments);
  }
  return frame.size();
}

CURLRef serverURL(const char* host) {
  return CURL::New(("tcp://" + std::string(host) + ":" + std::to_string(Server::shared().port))
                       .c_str());
}

void session(benchmark::State& state, const char* host) {
  const CURLRef url = serverURL(host);
  for (auto _ : state) {
    CDOGenericClientRef client = CDOGenericClient::New(nullptr);
    client->connect(url, ostrix::CSTR(kKey));
    benchmark::DoNotOptimize(client->status());
    client->disconnect();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Session_IPv4(benchmark::State& state) { session(state, "127.0.0.1"); }
void BM_Session_IPv6(benchmark::State& state) { session(state, "[::1]"); }

void BM_StatusRoundTrip(benchmark::State& state) {
  CDOGenericClientRef client = CDOGenericClient::New(nullptr);
  client->connect(serverURL("127.0.0.1"), ostrix::CSTR(kKey));
  for (auto _ : state) benchmark::DoNotOptimize(client->status());
  state.SetItemsProcessed(state.iterations());
  client->disconnect();
}

// --- raw blocking TCP ----------------------------------------------------------------------

using bench::readAll;

// A listener on 127.0.0.1 whose thread answers every request of `in` bytes with `out` bytes,
// on each connection in turn, until the listener is shut down.
class RawPeer {
 public:
  RawPeer(std::size_t in, std::size_t out) : _in(in), _out(out) {
    _listener = bench::listenOnLoopback(AF_INET, _address, _length);
    _thread = std::thread([this] { serve(); });
  }
  ~RawPeer() {
    ::shutdown(_listener, SHUT_RDWR);
    _thread.join();
    ::close(_listener);
  }
  int connect() const { return bench::connectTo(_address, _length); }

 private:
  void serve() {
    std::string request(_in, '\0'), reply(_out, 'y');
    for (;;) {
      const int fd = ::accept(_listener, nullptr, nullptr);
      if (fd < 0) return;
      bench::noDelay(fd);
      while (readAll(fd, request.data(), _in)) {
        if (::send(fd, reply.data(), _out, MSG_NOSIGNAL) != static_cast<ssize_t>(_out)) break;
      }
      ::close(fd);
    }
  }

  const std::size_t _in, _out;
  int _listener = -1;
  sockaddr_storage _address{};
  socklen_t _length = 0;
  std::thread _thread;
};

void BM_RawSession_TCP(benchmark::State& state) {
  const std::size_t in = frameSize(true), out = frameSize(false);
  RawPeer peer(in, out);
  std::string request(in, 'r'), reply(out, '\0');
  for (auto _ : state) {
    const int fd = peer.connect();
    if (fd < 0 || ::send(fd, request.data(), in, MSG_NOSIGNAL) != static_cast<ssize_t>(in) ||
        !readAll(fd, reply.data(), out)) {
      state.SkipWithError("raw peer failed");
    }
    if (fd >= 0) ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawPingPong_TCP(benchmark::State& state) {
  const std::size_t in = frameSize(true), out = frameSize(false);
  RawPeer peer(in, out);
  const int fd = peer.connect();
  std::string request(in, 'r'), reply(out, '\0');
  for (auto _ : state) {
    ::send(fd, request.data(), in, MSG_NOSIGNAL);
    if (!readAll(fd, reply.data(), out)) state.SkipWithError("raw peer gone");
  }
  state.counters["request_bytes"] = static_cast<double>(in);
  state.counters["reply_bytes"] = static_cast<double>(out);
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
}

}  // namespace

BENCHMARK(BM_RawSession_TCP)->MinTime(1.0);
BENCHMARK(BM_Session_IPv4)->MinTime(1.0);
BENCHMARK(BM_Session_IPv6)->MinTime(1.0);
BENCHMARK(BM_RawPingPong_TCP)->MinTime(1.0);
BENCHMARK(BM_StatusRoundTrip)->MinTime(1.0);

BENCHMARK_MAIN();
