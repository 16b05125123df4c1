// BM_Capnp_Unix/n: one echo call of n bytes per iteration with Cap'n Proto RPC (two-party
// network over a Unix stream socket pair), client on the benchmark thread, server on a thread
// of its own, each with its own event loop; placed like the raw peers (BenchPlacement.h).
#include "CapnpRoundTrip.h"

#include <benchmark/benchmark.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "BenchPlacement.h"
#include "Echo.capnp.h"

namespace kavra::bench {
namespace {

class EchoServer final : public Echo::Server {
 protected:
  kj::Promise<void> echo(EchoContext context) override {
    context.getResults().setData(context.getParams().getData());
    return kj::READY_NOW;
  }
};

// Serves the bootstrap Echo on `fd` until the peer closes it.
void serve(int fd) {
  pinServerThread();
  auto io = kj::setupAsyncIo();
  auto stream = io.lowLevelProvider->wrapSocketFd(fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
  capnp::TwoPartyVatNetwork network(*stream, capnp::rpc::twoparty::Side::SERVER);
  auto rpc = capnp::makeRpcServer(network, kj::heap<EchoServer>());
  network.onDisconnect().wait(io.waitScope);
}

// The client's side of the socket pair and the server thread on the other side.
class EchoPair {
 public:
  EchoPair() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
    _clientFd = pair[0];
    _server = std::thread(serve, pair[1]);
  }
  ~EchoPair() {
    if (_server.joinable()) _server.join();
  }
  EchoPair(const EchoPair&) = delete;
  EchoPair& operator=(const EchoPair&) = delete;
  int clientFd() const { return _clientFd; }

 private:
  int _clientFd = -1;
  std::thread _server;
};

// One call and its check: false when the echo came back wrong.
bool call(Echo::Client& echo, kj::WaitScope& waitScope, const std::string& data) {
  auto request = echo.echoRequest();
  request.setData(kj::arrayPtr(reinterpret_cast<const kj::byte*>(data.data()), data.size()));
  auto response = request.send().wait(waitScope);
  const auto got = response.getData();
  return got.size() == data.size() &&
         std::equal(got.begin(), got.end(), reinterpret_cast<const kj::byte*>(data.data()));
}

void BM_Capnp_Unix(benchmark::State& state) {
  EchoPair pair;
  if (pair.clientFd() < 0) return state.SkipWithError("no socket pair");
  pinClientThread(state);
  {
    auto io = kj::setupAsyncIo();
    auto stream = io.lowLevelProvider->wrapSocketFd(
        pair.clientFd(), kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
    capnp::TwoPartyClient client(*stream);
    auto echo = client.bootstrap().castAs<Echo>();
    const std::string data(std::size_t(state.range(0)), 'x');
    if (!call(echo, io.waitScope, data)) state.SkipWithError("wrong echo");  // connected
    Latencies latencies(state);
    for (auto _ : state) {
      Lap lap(latencies);
      if (!call(echo, io.waitScope, data)) state.SkipWithError("wrong echo");
    }
    state.SetItemsProcessed(state.iterations());
  }  // the client's socket closes here, which ends the server
}

}  // namespace

int capnpCallsForStrace(long calls) {
  EchoPair pair;
  if (pair.clientFd() < 0) return 1;
  auto io = kj::setupAsyncIo();
  auto stream = io.lowLevelProvider->wrapSocketFd(pair.clientFd(),
                                                  kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
  capnp::TwoPartyClient client(*stream);
  auto echo = client.bootstrap().castAs<Echo>();
  const std::string data(16, 'x');
  for (long k = 0; k <= calls; ++k) {  // the first one connects
    if (!call(echo, io.waitScope, data)) {
      std::fprintf(stderr, "wrong echo\n");
      return 1;
    }
  }
  return 0;
}

BENCHMARK(BM_Capnp_Unix)->Arg(16);

}  // namespace kavra::bench
