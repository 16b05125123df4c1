// The child role of a remote-object connection: one client of a server connection, read,
// dispatched and answered asynchronously on the server's run loop over a byte stream.
#pragma once

#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/CConnection.h"
#include "Platform/CFrameOutput.h"
#include "Platform/CRemoteSession.h"
#include "Platform/IAsyncByteStream.h"

namespace kavra {

class CReplyBudget;
class CServerListener;
class CChildConnection;
using CChildConnectionRef = ostrix::TSharedRef<CChildConnection>;

// Made and recorded by its server's listener, which holds it until it closes. Loop thread, but
// for the CConnection operations that say otherwise.
class CChildConnection final : public CConnection {
 public:
  CChildConnection(std::shared_ptr<CServerListener> listener, std::uint64_t id,
                   std::unique_ptr<IAsyncByteStream> stream, std::string peer);

  void start();
  void close(const std::string& why);
  std::uint64_t id() const noexcept { return _id; }
  // Whether the delegate took the child (its hello was accepted).
  bool accepted() const noexcept { return _accepted; }

  // Memory (CConnection::kIdleBufferBytes, kIdleRelease): the input and reply buffers; idle is
  // nothing arriving and nothing to send, and the input buffer goes back to 4 KiB.
  // Any thread: the bytes the buffers held at the last read, write or release (0 once closed).
  std::size_t heldBuffers() const noexcept { return _heldBuffers; }

  IRemoteObject* rootObject() const noexcept override;
  void invalidate() noexcept override;
  bool isValid() const noexcept override { return !_closed; }
  CReceivePortRef receivePort() const noexcept override;
  CSendPortRef sendPort() const noexcept override { return _sendPort; }
  CConnectionRef parent() const noexcept override;
  std::string description() const override;
  void addToken(const std::shared_ptr<const void>& token) override;
  bool hasToken(const void* token) const noexcept override;

 protected:
  void settingsChanged() override;

 private:
  using Clock = std::chrono::steady_clock;
  std::size_t unsent() const {
    return _pending.size() + (_writing ? _active.size() - _activeSent : 0);
  }
  // The memory that replies waiting to go hold: the whole of each (the part sent too, until
  // its write ends), out-of-line texts included; 0 while nothing waits. Not the capacity the
  // buffers keep between calls, which the idle rule bounds: a client that read every reply
  // but has a kept buffer of a large call would otherwise look like one that reads none.
  std::size_t held() const {
    return unsent() == 0 ? 0 : _pending.size() + (_writing ? _active.size() : 0);
  }
  // `waitFirst`: a read just found nothing, and the next waits for bytes before it reads.
  void readMore(bool waitFirst = false);
  void onRead(const std::error_code& error, std::size_t count);
  void flush();
  void writeRest();
  // Tells the reply budget what the child holds now, when that changed; the budget may close
  // this child (or another) on the spot.
  void reportHeld();
  bool mayRead();
  void onWritten(const std::error_code& error, std::size_t count);
  void armTimer(Clock::time_point when);
  void onTimer();
  bool isIdle() const noexcept;
  std::size_t bufferBytes() const noexcept;
  void noteBuffers();
  void releaseBuffers();

  const std::shared_ptr<CServerListener> _listener;
  const std::shared_ptr<CReplyBudget> _budget;
  std::function<void()> _closeForBudget;
  std::size_t _reported = 0;  // what the budget was last told
  const std::uint64_t _id;
  const std::string _peer;
  CSendPortRef _sendPort;
  std::atomic<bool> _closed{false};
  std::atomic<bool> _accepted{false};
  // Both go when the child closes (see CServerListener's asio objects); the timer is made
  // when first armed.
  std::unique_ptr<IAsyncByteStream> _stream;
  std::unique_ptr<asio::steady_timer> _timer;
  CRemoteSession _session;

  CFrameOutput _pending;  // replies waiting for the write in progress
  CFrameOutput _active;   // the write in progress
  std::size_t _activeSent = 0;
  std::vector<std::span<const std::uint8_t>> _pieces;  // of _active, for the next write
  bool _reading = false, _writing = false, _paused = false, _releasing = false;
  std::atomic<std::size_t> _heldBuffers{0};
  Clock::time_point _frameDeadline = Clock::time_point::max();
  Clock::time_point _writeDeadline = Clock::time_point::max();
  Clock::time_point _idleDeadline = Clock::time_point::max();
  Clock::time_point _timerAt = Clock::time_point::max();

  mutable std::mutex _tokenMutex;
  std::vector<std::shared_ptr<const void>> _tokens;  // dropped when the child closes
};

}  // namespace kavra
