// One TCP connection attempt on the run loop, with a time limit.
#include "Platform/CTCPProbe.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstring>

#include "Platform/CRunLoop.h"
#include "Platform/CRunLoopContext.h"

namespace kavra {

// Shared by the handle and the pending handlers, so it outlives whichever goes first. Its members
// are touched on the loop's thread once the probe has started, which is why there is no lock.
struct CTCPProbe::State {
  explicit State(asio::io_context& io) : socket(io), timer(io) {}
  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  Callback done;  // cleared once it ran or the probe was cancelled (on the loop's thread)
  bool finished = false;

  void finish(Result result) {
    // Timer and connection race to get here. The first one settles the result, and a handler that
    // was already queued when the other won ends at this test.
    if (finished) return;
    finished = true;
    asio::error_code ignored;
    timer.cancel();
    socket.close(ignored);
    // Moved out before the call, so that a callback that cancels or releases the probe does not
    // destroy the function it is running in.
    if (Callback callback = std::exchange(done, nullptr)) callback(result);
  }
};

namespace {

bool endpointOf(const sockaddr* address, asio::ip::tcp::endpoint& endpoint) {
  if (!address) return false;
  if (address->sa_family == AF_INET) {
    sockaddr_in in;
    // Copied into a local, as the caller's pointer need not be aligned for the larger type.
    std::memcpy(&in, address, sizeof in);
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in.sin_addr, 4);
    // The address bytes stay in network order, but asio takes the port in host order.
    endpoint = {asio::ip::address_v4(bytes), ntohs(in.sin_port)};
    return true;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    endpoint = {asio::ip::address_v6(bytes, in6.sin6_scope_id), ntohs(in6.sin6_port)};
    return true;
  }
  return false;
}

}  // namespace

CTCPProbe::CTCPProbe(std::shared_ptr<State> state, CRunLoopRef loop)
    : _state(std::move(state)), _loop(std::move(loop)) {}

// Dropping the last reference cancels the probe, so a caller who wants the answer must keep the
// handle.
CTCPProbe::~CTCPProbe() { cancel(); }

CTCPProbeRef CTCPProbe::start(const sockaddr* address, std::chrono::milliseconds timeout,
                              Callback done) {
  const CRunLoopRef loop = CRunLoop::current();
  auto state = std::make_shared<State>(RunLoopIOContext(*loop));
  state->done = std::move(done);
  asio::ip::tcp::endpoint endpoint;
  if (!endpointOf(address, endpoint)) {
    // Posted rather than called, so that the callback never runs inside start(), before the caller
    // has the handle.
    loop->post([state] { state->finish(kClosed); });
    return CTCPProbeRef(new CTCPProbe(state, loop));
  }
  state->timer.expires_after(timeout);
  state->timer.async_wait([state](const asio::error_code& error) {
    // A cancelled timer reports an error; no error means the time ran out.
    if (!error) state->finish(kClosed);
  });
  state->socket.async_connect(endpoint, [state](const asio::error_code& error) {
    // Closing the socket aborts the connect. That happens in finish() or cancel(), so the matter
    // is settled already.
    if (error == asio::error::operation_aborted) return;
    state->finish(error ? kClosed : kOpen);
  });
  return CTCPProbeRef(new CTCPProbe(state, loop));
}

void CTCPProbe::cancel() noexcept {
  // Clearing the callback may release the last reference to this probe; the local copy keeps the
  // state alive until the function ends.
  const std::shared_ptr<State> state = _state;
  if (_loop->isCurrent()) {
    // Stops handlers that had already been queued with success, which cancelling the timer or
    // closing the socket no longer reaches.
    state->finished = true;
    state->done = nullptr;
    asio::error_code ignored;
    state->timer.cancel();
    state->socket.close(ignored);
    return;
  }
  // The socket and timer belong to the loop's thread: closed there.
  _loop->post([state] {
    state->finished = true;
    state->done = nullptr;
    asio::error_code ignored;
    state->timer.cancel();
    state->socket.close(ignored);
  });
}

}  // namespace kavra
