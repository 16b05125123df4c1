/*
 * Two byte queues under one mutex join a blocking client end to an asynchronous server end.
 * Putting bytes into a queue, taking them out or closing an end also tries to advance the server's
 * pending read or write, so neither end needs a thread of its own here. Server completions are
 * posted to the run loop, while the client waits on a condition variable. Both ends share
 * ownership of the state, so either may be destroyed first.
 */
#include "CMemoryStream.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <system_error>

#include "Platform/CPlatformException.h"

namespace kavra::test {
namespace {

using Handler = IAsyncByteStream::Handler;

// Both directions and the server end's one pending read and one pending write. The server's
// handlers run on its loop, posted, never inside the call that started them.
struct Shared : std::enable_shared_from_this<Shared> {
  Shared(CRunLoopRef serverLoop, std::size_t bytes) : loop(std::move(serverLoop)), window(bytes) {}

  const CRunLoopRef loop;
  const std::size_t window;
  std::mutex mutex;
  std::condition_variable changed;  // the client waits on it
  std::deque<std::uint8_t> toServer, toClient;
  bool clientClosed = false, serverClosed = false, interrupted = false;
  // A non-null handler marks its operation as pending. The spans refer to the caller's memory,
  // which must stay valid until that operation completes.
  std::span<std::uint8_t> readBuffer;
  Handler readHandler;
  std::span<const std::uint8_t> writeBytes;
  std::size_t writeSent = 0;
  Handler writeHandler;

  // Posting lets callers complete an operation while holding the mutex: the handler runs later
  // without it and may start the next read or write.
  void post(Handler handler, std::error_code error, std::size_t count) {
    loop->post([handler = std::move(handler), error, count] { handler(error, count); });
  }

  // With the lock held: completes the pending read when there is something to hand it.
  void serveRead() {
    if (!readHandler) return;
    if (serverClosed) {
      post(std::exchange(readHandler, nullptr), std::make_error_code(std::errc::operation_canceled), 0);
      return;
    }
    // Once the client has closed, an empty queue no longer holds the read back: it completes
    // without error and with 0 bytes, the end of the stream. Bytes still queued are handed over
    // first.
    if (toServer.empty() && !clientClosed) return;
    // A read takes what is there, up to its buffer: with 10 bytes queued and room for 4, the
    // handler gets 4 and 6 stay for the next read.
    const std::size_t n = std::min(readBuffer.size(), toServer.size());
    std::copy_n(toServer.begin(), n, readBuffer.begin());
    toServer.erase(toServer.begin(), toServer.begin() + static_cast<std::ptrdiff_t>(n));
    post(std::exchange(readHandler, nullptr), {}, n);
    // Wakes a client whose send is waiting for room.
    changed.notify_all();
  }

  // With the lock held: moves what fits of the server's bytes towards the client.
  std::size_t pushToClient(std::span<const std::uint8_t> bytes) {
    // The inner min keeps the unsigned subtraction from wrapping. With a window of 8 and 6 bytes
    // unread, 5 more bytes give n = 2.
    const std::size_t n = std::min(bytes.size(), window - std::min(window, toClient.size()));
    toClient.insert(toClient.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (n > 0) changed.notify_all();
    return n;
  }

  // With the lock held: goes on with the pending write, completing it when all has gone.
  void serveWrite() {
    if (!writeHandler) return;
    if (serverClosed || clientClosed) {
      // The handler learns how many bytes had been queued before the end closed, though the client
      // may not have read them.
      post(std::exchange(writeHandler, nullptr), std::make_error_code(std::errc::broken_pipe),
           writeSent);
      return;
    }
    writeSent += pushToClient(writeBytes.subspan(writeSent));
    // An empty write also completes here at once, with 0 bytes.
    if (writeSent == writeBytes.size()) post(std::exchange(writeHandler, nullptr), {}, writeSent);
  }
};

class CServerEnd final : public IAsyncByteStream {
 public:
  explicit CServerEnd(std::shared_ptr<Shared> shared) : _s(std::move(shared)) {}
  ~CServerEnd() override { close(); }

  // Completes at once if bytes are queued or an end has closed, otherwise stays pending. One read
  // at a time: a second call would replace the pending handler.
  void readSome(std::span<std::uint8_t> buffer, Handler handler) override {
    std::lock_guard lock(_s->mutex);
    _s->readBuffer = buffer;
    _s->readHandler = std::move(handler);
    _s->serveRead();
  }
  std::size_t writeNow(std::span<const std::uint8_t> bytes, std::error_code& error) override {
    std::lock_guard lock(_s->mutex);
    error.clear();
    if (_s->serverClosed || _s->clientClosed) {
      error = std::make_error_code(std::errc::broken_pipe);
      return 0;
    }
    const std::size_t n = _s->pushToClient(bytes);
    // Reported only when nothing fitted; a partial write returns its count without an error, and
    // the caller keeps the rest.
    if (n == 0 && !bytes.empty()) error = std::make_error_code(std::errc::operation_would_block);
    return n;
  }
  void writeAll(std::span<const std::uint8_t> bytes, Handler handler) override {
    std::lock_guard lock(_s->mutex);
    _s->writeBytes = bytes;
    _s->writeSent = 0;
    _s->writeHandler = std::move(handler);
    _s->serveWrite();
  }
  // Bytes already queued stay for a later read.
  void cancelRead() noexcept override {
    std::lock_guard lock(_s->mutex);
    if (!_s->readHandler) return;
    try {
      _s->post(std::exchange(_s->readHandler, nullptr),
               std::make_error_code(std::errc::operation_canceled), 0);
    } catch (...) {
      // Could not post: the loop is going away with the handler.
    }
  }
  void close() noexcept override {
    std::lock_guard lock(_s->mutex);
    if (_s->serverClosed) return;
    // Set before serving, so that the pending read ends as cancelled and the pending write as a
    // broken pipe. Bytes already queued for the client remain readable.
    _s->serverClosed = true;
    try {
      _s->serveRead();
      _s->serveWrite();
    } catch (...) {
      // Could not post: the loop is going away with the handlers.
    }
    _s->changed.notify_all();
  }

 private:
  std::shared_ptr<Shared> _s;
};

class CClientEnd final : public IByteChannel {
 public:
  explicit CClientEnd(std::shared_ptr<Shared> shared) : _s(std::move(shared)) {}
  ~CClientEnd() override { close(); }

  // Sends in pieces as room appears: 10 bytes through a window of 4 go as 4, 4 and 2. When it
  // throws, earlier pieces may already have reached the server.
  void send(std::span<const std::uint8_t> bytes, Clock::time_point deadline) override {
    std::unique_lock lock(_s->mutex);
    while (!bytes.empty()) {
      if (_s->interrupted || _s->serverClosed || _s->clientClosed)
        throw CPlatformException(CPlatformException::kPortSendException, "memory peer closed");
      const std::size_t room = _s->window - std::min(_s->window, _s->toServer.size());
      const std::size_t n = std::min(room, bytes.size());
      _s->toServer.insert(_s->toServer.end(), bytes.begin(),
                          bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      // A pending read may empty the queue right here, in which case the wait below returns at
      // once.
      _s->serveRead();
      if (!bytes.empty() && !waitUntil(lock, deadline, [&] {
            return _s->toServer.size() < _s->window || _s->interrupted || _s->serverClosed;
          }))
        throw CPlatformException(CPlatformException::kPortTimeoutException,
                                 "memory peer did not read in time");
    }
  }
  std::size_t receive(std::span<std::uint8_t> buffer, Clock::time_point deadline) override {
    std::unique_lock lock(_s->mutex);
    if (!waitUntil(lock, deadline, [&] {
          return !_s->toClient.empty() || _s->serverClosed || _s->interrupted;
        }))
      throw CPlatformException(CPlatformException::kPortTimeoutException, "no reply in time");
    // An interrupt returns 0 even with bytes waiting, whereas after a server close the remaining
    // bytes are handed out before the 0.
    if (_s->interrupted || _s->toClient.empty()) return 0;
    const std::size_t n = std::min(buffer.size(), _s->toClient.size());
    std::copy_n(_s->toClient.begin(), n, buffer.begin());
    _s->toClient.erase(_s->toClient.begin(), _s->toClient.begin() + static_cast<std::ptrdiff_t>(n));
    // The room just made lets a pending server write go on.
    _s->serveWrite();
    return n;
  }
  void interrupt() noexcept override {
    std::lock_guard lock(_s->mutex);
    // Stays set: later receives return 0 and later sends of any bytes throw.
    _s->interrupted = true;
    _s->changed.notify_all();
  }
  void close() noexcept override {
    std::lock_guard lock(_s->mutex);
    if (_s->clientClosed) return;
    _s->clientClosed = true;
    try {
      _s->serveRead();  // the end of the stream
      _s->serveWrite();
    } catch (...) {
      // Could not post: the server's loop is gone.
    }
  }
  std::string description() const override { return "memory"; }

 private:
  template <class Ready>
  bool waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Ready ready) {
    // The maximum time means no limit; a plain wait avoids clock arithmetic that could overflow on
    // it.
    if (deadline == Clock::time_point::max()) {
      _s->changed.wait(lock, ready);
      return true;
    }
    return _s->changed.wait_until(lock, deadline, ready);
  }

  std::shared_ptr<Shared> _s;
};

}  // namespace

CMemoryStreamPair MakeMemoryStreamPair(const CRunLoopRef& serverLoop, std::size_t window) {
  // A window of 0 would never have room, and every send would block.
  auto shared = std::make_shared<Shared>(serverLoop, std::max<std::size_t>(window, 1));
  return {std::make_unique<CClientEnd>(shared), std::make_unique<CServerEnd>(shared)};
}

CConnectionRef NewMemoryClient(const CConnectionRef& server, const CRunLoopRef& serverLoop,
                               std::size_t window) {
  return CConnection::NewClientOnChannel(
      [server, serverLoop, window](IByteChannel::Clock::time_point) {
        CMemoryStreamPair pair = MakeMemoryStreamPair(serverLoop, window);
        // The unique_ptr is move-only; holding it through a shared_ptr keeps the posted lambda
        // copyable.
        auto serverEnd = std::make_shared<std::unique_ptr<IAsyncByteStream>>(std::move(pair.server));
        // The server accepts on its own loop, possibly after the client end is in use; bytes sent
        // before then wait in the queue, up to the window.
        serverLoop->post([server, serverEnd] {
          server->acceptStream(std::move(*serverEnd), "memory peer");
        });
        return std::move(pair.client);
      },
      "memory server");
}

}  // namespace kavra::test
