// The working part of a server connection: the acceptor on its receive port, the record of its
// child connections and the way onto its run loop. Held by the server connection, by its
// children and by the loop's pending handlers, so that it outlives each of them.
#pragma once

#include <asio/basic_socket_acceptor.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CConnection.h"

namespace kavra {

class CChildConnection;
using CChildConnectionRef = ostrix::TSharedRef<CChildConnection>;
class CReplyBudget;
class CServerConnection;

// Loop thread for everything but onLoop(), connection(), children() and the atomics.
class CServerListener : public std::enable_shared_from_this<CServerListener> {
 public:
  CServerListener(CReceivePortRef receivePort, CRunLoopRef runLoop);

  // Runs `fn` on the loop's thread: at once when called there, else posted. Once the
  // listener is closed there is nothing left to do there, and `fn` is dropped.
  template <class F>
  void onLoop(F fn) {
    CRunLoopRef loop;
    {
      std::lock_guard lock(_mutex);
      loop = _loop;
    }
    if (!loop) return;
    if (loop->isCurrent()) {
      fn();
      return;
    }
    loop->post([keep = shared_from_this(), fn = std::move(fn)]() mutable { fn(); });
  }

  // The server connection, while it has a handle (a weak reference: attach() at its birth,
  // detach() in its destructor); null afterwards. Any thread.
  void attach(CServerConnection* connection);
  void detach() noexcept;
  CConnectionRef connection() const noexcept;

  void startListening();
  void close();
  // Makes a child of `stream` and starts it.
  void adopt(std::unique_ptr<IAsyncByteStream> stream, std::string peer);
  // The delegate's answer for a child whose hello came.
  bool acceptChild(CChildConnection& child);
  // Forgets a child that closed; returns the record's handle (null when there was none).
  CChildConnectionRef removeChild(std::uint64_t id);
  // The child with `id`, while it is open. Any thread.
  CChildConnectionRef child(std::uint64_t id) const;
  // Every open child, taken or not yet. Any thread.
  std::vector<CChildConnectionRef> openChildren() const;
  asio::io_context& context() const noexcept { return *_context; }
  // See CConnection::setConnectionLimits. Any thread.
  void setLimits(std::size_t maxChildren, unsigned keepaliveSeconds,
                 std::function<void(const std::string&)> report);

  // The reply budget of its children (its own, or one it shares). Any thread.
  std::shared_ptr<CReplyBudget> budget() const;
  void setBudget(std::shared_ptr<CReplyBudget> budget);

  const CReceivePortRef port;
  std::atomic<IRemoteObject*> root{nullptr};
  std::atomic<IConnectionDelegate*> delegate{nullptr};
  std::atomic<bool> closed{false};

 private:
  using Stream = asio::generic::stream_protocol;
  void acceptNext();
  void onAccepted(const asio::error_code& error, Stream::socket socket);
  // Whether a new client finds room; closes it and reports when not.
  bool roomFor(Stream::socket& socket);
  // TCP_NODELAY and keepalive of the accepted `fd`, by way of the listening socket.
  void tune(int fd, int family);

  asio::io_context* const _context;
  // The asio objects go when the listener closes, and with them its hold on the loop: the
  // loop may keep aborted handlers (which hold the listener) queued until it ends, and must
  // not be kept alive by them in turn.
  std::unique_ptr<asio::basic_socket_acceptor<Stream>> _acceptor;
  std::unique_ptr<asio::steady_timer> _retry;
  Stream::endpoint _peer;  // filled in by the accept in progress
  bool _listening = false;
  std::optional<unsigned> _listenerTunedFor;  // the keepalive time its accepted sockets inherit
  std::uint64_t _nextChildID = 1;

  mutable std::mutex _mutex;  // guards what follows
  CRunLoopRef _loop;          // null once closed
  CServerConnection* _connection = nullptr;
  std::map<std::uint64_t, CChildConnectionRef> _children;
  std::size_t _maxChildren = 0;
  unsigned _keepaliveSeconds = 0;
  std::function<void(const std::string&)> _report;
  bool _refusing = false;  // loop thread: reported, and no client taken since
  std::shared_ptr<CReplyBudget> _budget;
};

}  // namespace kavra
