// Benchmarks of the service server and client on loopback: a whole client session (connect,
// authenticate, status(), disconnect; with the key's answer awaited, and deferred to status:)
// over IPv4 and IPv6, and one status() round trip on an open connection, each beside a raw
// blocking TCP exchange of the same frame sizes in the same run (a connect-exchange-close
// session, and a ping-pong on an open socket).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DOService/Client/CDOGenericClient.h"
#include "DOService/Server/CDOServer.h"
#include "DOService/Service/PDOService.h"
#include "Platform/CWireFormat.h"
#include "BenchServer.h"
#include "RawSockets.h"

using namespace kavra;

namespace {

constexpr const char* kKey = bench::kBenchKey;

// One server for the whole run.
unsigned short serverPort() {
  static const unsigned short port = bench::serveOnThreadOfItsOwn([] {
    return std::make_unique<CDOServer>(nullptr, ostrix::CSTR("bench"), ostrix::CSTR("kavra.bench"),
                                       ostrix::CSTR("the benchmark's service"), nullptr, nullptr);
  });
  return port;
}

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
  return CURL::New(("tcp://" + std::string(host) + ":" + std::to_string(serverPort()))
                       .c_str());
}

// `deferred`: connectDeferred, whose key is answered with status:'s reply (one round trip for
// hello, authenticate: and status:); else connect, which waits for the key's answer.
void session(benchmark::State& state, const char* host, bool deferred) {
  bench::pinClientThread(state);
  const CURLRef url = serverURL(host);
  bench::Latencies latencies(state);
  for (auto _ : state) {
    bench::Lap lap(latencies);
    CDOGenericClientRef client = CDOGenericClient::New(nullptr);
    if (deferred) {
      client->connectDeferred(url, ostrix::CSTR(kKey));
    } else {
      client->connect(url, ostrix::CSTR(kKey));
    }
    benchmark::DoNotOptimize(client->status());
    client->disconnect();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Session_IPv4(benchmark::State& state) { session(state, "127.0.0.1", false); }
void BM_Session_IPv6(benchmark::State& state) { session(state, "[::1]", false); }
void BM_SessionDeferred_IPv4(benchmark::State& state) { session(state, "127.0.0.1", true); }
void BM_SessionDeferred_IPv6(benchmark::State& state) { session(state, "[::1]", true); }

void BM_StatusRoundTrip(benchmark::State& state) {
  CDOGenericClientRef client = CDOGenericClient::New(nullptr);
  bench::pinClientThread(state);
  client->connect(serverURL("127.0.0.1"), ostrix::CSTR(kKey));
  bench::Latencies latencies(state);
  for (auto _ : state) {
    bench::Lap lap(latencies);
    benchmark::DoNotOptimize(client->status());
  }
  state.SetItemsProcessed(state.iterations());
  client->disconnect();
}

// --- raw blocking TCP ----------------------------------------------------------------------

using bench::RawPeer;
using bench::readAll;

void BM_RawSession_TCP(benchmark::State& state) {
  const std::size_t in = frameSize(true), out = frameSize(false);
  RawPeer peer(in, out);
  bench::pinClientThread(state);
  std::string request(in, 'r'), reply(out, '\0');
  bench::Latencies latencies(state);
  for (auto _ : state) {
    bench::Lap lap(latencies);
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
  bench::pinClientThread(state);
  std::string request(in, 'r'), reply(out, '\0');
  bench::Latencies latencies(state);
  for (auto _ : state) {
    bench::Lap lap(latencies);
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
BENCHMARK(BM_SessionDeferred_IPv4)->MinTime(1.0);
BENCHMARK(BM_SessionDeferred_IPv6)->MinTime(1.0);
BENCHMARK(BM_RawPingPong_TCP)->MinTime(1.0);
BENCHMARK(BM_StatusRoundTrip)->MinTime(1.0);

int main(int argc, char** argv) {
  bench::Placement::parse(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
