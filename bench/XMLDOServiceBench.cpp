// Benchmarks of XML query services on loopback: one doQuery round trip of a small and of a
// 64 KiB document (an echo: the argument comes back as the result) on an open, authenticated
// connection, beside status() on the same connection and a raw blocking TCP ping-pong of the
// same frame sizes in the same run; and the documents' own share (building, writing and reading
// the query and result documents of one round trip, without a connection).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/CWireFormat.h"
#include "BenchServer.h"
#include "RawSockets.h"
#include "XMLDOService/Client/CXMLDOClient.h"
#include "XMLDOService/Server/CXMLDOServer.h"
#include "XMLDOService/Service/PXMLDOService.h"

using namespace kavra;
using ostrix::CStringRef;

namespace {

constexpr const char* kKey = bench::kBenchKey;

// The documents: 0 a small one, 1 one of 64 KiB of markup.
enum Size { kSmall = 0, kLarge = 1 };

const std::string& argumentText(int size) {
  static const std::string small = "<job id=\"7\" state=\"queued\">frame 12</job>";
  static const std::string large = [] {
    std::string markup = "<jobs>";
    for (int i = 0; markup.size() < 64 * 1024 - 7; ++i) {
      markup += "<job id=\"" + std::to_string(i) + "\" state=\"queued\">frame " +
                std::to_string(i) + " of the render</job>";
    }
    return markup + "</jobs>";
  }();
  return size == kSmall ? small : large;
}

const CXMLDOServer::XMLDOQueryMethodTableEntry kMethods[] = {
    {"echo", [](IXMLDOService&, const CStringRef& argument) { return argument; }},
    {nullptr, nullptr},
};

// One query server for the whole run.
unsigned short serverPort() {
  static const unsigned short port = bench::serveOnThreadOfItsOwn([] {
    return std::make_unique<CXMLDOServer>(
        ostrix::CSTR("bench"), ostrix::CSTR("kavra.bench"),
        ostrix::CSTR("the benchmark's query service"), kMethods, nullptr, nullptr, nullptr);
  });
  return port;
}

std::unique_ptr<CXMLDOClient> connectedClient() {
  auto client = std::make_unique<CXMLDOClient>(ostrix::CSTR("kavra.bench"));
  client->connect(
      CURL::New(("tcp://127.0.0.1:" + std::to_string(serverPort())).c_str()),
      ostrix::CSTR(kKey));
  return client;
}

// The bytes of one call of `selector` with `argument` and of its reply with `written`.
struct Frames {
  std::size_t request = 0, reply = 0;
};

Frames framesOf(const char* selector, CRemoteValue argument, CRemoteValue written) {
  const CRemoteMethod* method = PXMLDOService::protocol()->find(selector);
  std::vector<std::uint8_t> frame;
  CRemoteArguments arguments{std::move(argument)};
  CWireFormat::appendRequest(frame, 1, *method, arguments);
  Frames sizes;
  sizes.request = frame.size();
  frame.clear();
  arguments = CRemoteArguments{std::move(written)};
  CWireFormat::appendReply(frame, 1, CRemoteValue::nullText(), *method, arguments);
  sizes.reply = frame.size();
  return sizes;
}

IXMLDOQueryRef echoQuery(int size) {
  IXMLDOQueryRef query = IXMLDOQuery::New();
  query->setMethod(ostrix::CSTR("echo"));
  query->setArgument(ostrix::CSTR(argumentText(size)));
  return query;
}

Frames queryFrames(int size) {
  IXMLDOQueryRef query = echoQuery(size);
  IXMLDOResultRef result = IXMLDOResult::New(query);
  result->setResult(query->argument());
  return framesOf(PXMLDOService::kDoQuery, CRemoteValue::text(query->toXMLString(true)),
                  CRemoteValue::text(result->toXMLString(true)));
}

void BM_DoQuery(benchmark::State& state) {
  auto client = connectedClient();
  const CStringRef argument = ostrix::CSTR(argumentText(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    IXMLDOResultRef result = client->doQuery("echo", argument);
    benchmark::DoNotOptimize(result->result());
  }
  const Frames frames = queryFrames(static_cast<int>(state.range(0)));
  state.counters["request_bytes"] = static_cast<double>(frames.request);
  state.counters["reply_bytes"] = static_cast<double>(frames.reply);
  state.SetItemsProcessed(state.iterations());
  client->disconnect();
}

void BM_StatusRoundTrip(benchmark::State& state) {
  auto client = connectedClient();
  for (auto _ : state) benchmark::DoNotOptimize(client->status());
  state.SetItemsProcessed(state.iterations());
  client->disconnect();
}

// What one doQuery does with documents on both sides, without sending anything: the client
// builds the query and writes it, the server reads it and builds and writes the result, the
// client reads the result.
void BM_DocumentsOnly(benchmark::State& state) {
  const CStringRef argument = ostrix::CSTR(argumentText(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    IXMLDOQueryRef query = IXMLDOQuery::New();
    query->setMethod(ostrix::CSTR("echo"));
    query->setArgument(argument);
    IXMLDOQueryRef received = IXMLDOQuery::New(query->toXMLString(true));
    IXMLDOResultRef result = IXMLDOResult::New(received);
    result->setResult(received->argument());
    IXMLDOResultRef back = IXMLDOResult::New(result->toXMLString(true));
    benchmark::DoNotOptimize(back->result());
  }
  state.SetItemsProcessed(state.iterations());
}

// --- raw blocking TCP ----------------------------------------------------------------------

using bench::RawPeer;

void rawPingPong(benchmark::State& state, const Frames& frames) {
  RawPeer peer(frames.request, frames.reply);
  const int fd = peer.connect();
  std::string request(frames.request, 'r'), reply(frames.reply, '\0');
  for (auto _ : state) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()) ||
        !bench::readAll(fd, reply.data(), reply.size())) {
      state.SkipWithError("raw peer gone");
      break;
    }
  }
  state.counters["request_bytes"] = static_cast<double>(frames.request);
  state.counters["reply_bytes"] = static_cast<double>(frames.reply);
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
}

void BM_RawPingPong_DoQuery(benchmark::State& state) {
  rawPingPong(state, queryFrames(static_cast<int>(state.range(0))));
}

void BM_RawPingPong_Status(benchmark::State& state) {
  rawPingPong(state, framesOf(PDOService::kStatus, CRemoteValue::int32(0), CRemoteValue::int32(0)));
}

}  // namespace

BENCHMARK(BM_RawPingPong_Status)->MinTime(1.0);
BENCHMARK(BM_StatusRoundTrip)->MinTime(1.0);
BENCHMARK(BM_RawPingPong_DoQuery)->Arg(kSmall)->Arg(kLarge)->MinTime(1.0);
BENCHMARK(BM_DoQuery)->Arg(kSmall)->Arg(kLarge)->MinTime(1.0);
BENCHMARK(BM_DocumentsOnly)->Arg(kSmall)->Arg(kLarge)->MinTime(1.0);

BENCHMARK_MAIN();
