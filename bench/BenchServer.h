// The server of the service benchmarks: published over TCP (IPv4 and IPv6) with an access key,
// on a run-loop thread of its own that serves until the process ends.
#pragma once

#include <future>
#include <memory>
#include <thread>

#include "BenchPlacement.h"
#include "DOService/Server/CDOServer.h"
#include "Ostrix/CString.h"
#include "Platform/CRunLoop.h"

namespace kavra::bench {

inline constexpr const char* kBenchKey = "bench-key";

// Starts the thread, makes the server there with `make` (which returns a std::unique_ptr of a
// CDOServer or a subclass), publishes it on a port the system chooses and returns that port
// once the server is ready. The server lives as long as the process.
template <class Make>
unsigned short serveOnThreadOfItsOwn(Make make) {
  std::promise<unsigned short> published;
  std::thread([&published, make] {
    pinServerThread();
    auto server = make();
    server->setBusy(false);
    server->setAccessKey(nullptr, ostrix::CSTR(kBenchKey));
    published.set_value(server->publish(0, false));
    CRunLoop::current()->run();
  }).detach();
  return published.get_future().get();
}

}  // namespace kavra::bench
