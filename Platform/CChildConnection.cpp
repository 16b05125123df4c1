#include "Platform/CChildConnection.h"

#include <algorithm>
#include <utility>

#include "Platform/CClientLink.h"
#include "Platform/CReplyBudget.h"
#include "Platform/CServerListener.h"

namespace kavra {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadChunk = 4096;

// Replies a client has not read yet, beyond which its requests are no longer read (so that a
// client that only sends cannot make the server buffer without end).
std::size_t unsentLimit(std::size_t maxFrameSize) {
  return std::max<std::size_t>(256 * 1024, 2 * maxFrameSize);
}

bool wouldBlock(const std::error_code& error) {
  return error == std::errc::operation_would_block || error == std::errc::resource_unavailable_try_again;
}

}  // namespace

CChildConnection::CChildConnection(std::shared_ptr<CServerListener> listener, std::uint64_t id,
                                   std::unique_ptr<IAsyncByteStream> stream, std::string peer)
    : _listener(std::move(listener)),
      _budget(_listener->budget()),
      _id(id),
      _peer(std::move(peer)),
      _stream(std::move(stream)),
      _session(kDefaultMaxFrameSize) {
  if (CConnectionRef server = _listener->connection()) inheritSettings(*server);
  _session.setMaxFrameSize(maxFrameSize());
  _session.setHelloHandler([this] { return _accepted = _listener->acceptChild(*this); });
  // The peer port finds its child through the listener's record, so that neither holds the
  // other.
  std::weak_ptr<CServerListener> weakListener = _listener;
  _closeForBudget = [weakListener, id] {
    if (auto server = weakListener.lock())
      server->onLoop([server, id] {
        if (CChildConnectionRef child = server->child(id))
          child->close("its unread replies held the most of the server's reply budget");
      });
  };
  _sendPort = CSendPort::NewPeer(_peer, [weakListener, id] {
    if (auto server = weakListener.lock())
      server->onLoop([server, id] {
        if (CChildConnectionRef child = server->child(id))
          child->close("its send port was invalidated");
      });
  });
}

void CChildConnection::settingsChanged() {
  // The session is the loop's; a change from another thread reaches it there.
  _listener->onLoop([child = CChildConnectionRef(this)] {
    child->_session.setMaxFrameSize(child->maxFrameSize());
  });
}

IRemoteObject* CChildConnection::rootObject() const noexcept { return _listener->root; }

CReceivePortRef CChildConnection::receivePort() const noexcept { return _listener->port; }

CConnectionRef CChildConnection::parent() const noexcept { return _listener->connection(); }

std::string CChildConnection::description() const {
  return "child " + _peer + " of " + _listener->port->description();
}

void CChildConnection::addToken(const std::shared_ptr<const void>& token) {
  std::lock_guard lock(_tokenMutex);
  if (_closed) return;
  if (std::find(_tokens.begin(), _tokens.end(), token) == _tokens.end()) _tokens.push_back(token);
}

bool CChildConnection::hasToken(const void* token) const noexcept {
  std::lock_guard lock(_tokenMutex);
  return std::any_of(_tokens.begin(), _tokens.end(),
                     [token](const auto& held) { return held.get() == token; });
}

void CChildConnection::invalidate() noexcept {
  try {
    _listener->onLoop([child = CChildConnectionRef(this)] { child->close("invalidated"); });
  } catch (...) {
    // Out of memory while posting the close: nothing better to do here.
  }
}

void CChildConnection::start() {
  _frameDeadline = DeadlineAfter(requestTimeout());  // the hello must come in time
  // A client that sends its hello right behind its connect has it here by the time it is
  // accepted, and a hello taken at once needs no timer for its deadline.
  std::error_code error;
  const std::size_t count = _stream->readNow(_session.input().prepare(kReadChunk), error);
  if (wouldBlock(error)) {
    armTimer(_frameDeadline);
    readMore(true);
    return;
  }
  onRead(error, count);
}

void CChildConnection::readMore(bool waitFirst) {
  if (_closed || _reading || _paused) return;
  auto space = _session.input().prepare(kReadChunk);
  _reading = true;
  auto handler = [self = CChildConnectionRef(this)](const std::error_code& e, std::size_t n) {
    self->onRead(e, n);
  };
  if (waitFirst) {
    _stream->readWhenReady(space, std::move(handler));
  } else {
    _stream->readSome(space, std::move(handler));
  }
}

void CChildConnection::onRead(const std::error_code& error, std::size_t count) {
  _reading = false;
  if (_closed) return;
  if (std::exchange(_releasing, false) && error == std::errc::operation_canceled) {
    releaseBuffers();  // the read was stopped for this: nothing came meanwhile
    readMore();
    return;
  }
  if (error || count == 0) {
    close(!error ? std::string("closed by the peer")
                 : "receive from " + _peer + ": " + error.message());
    return;
  }
  _session.input().commit(count);
  const std::uint64_t before = _session.framesHandled();
  const auto outcome = _session.process(_listener->root, this, _pending);
  if (_closed) return;  // the root object invalidated this connection or its server
  flush();
  if (_closed) return;
  reportHeld();
  if (_closed) return;
  if (outcome == CRemoteSession::EOutcome::kClose) {
    close(_session.error());
    return;
  }
  // A deadline for the frame in progress: from its first bytes, renewed while whole frames
  // keep arriving; the hello's deadline runs from the connection's start.
  if (!_session.helloReceived()) {
    armTimer(_frameDeadline);  // a part of it came at once: the rest must come in time
  } else if (_session.input().hasPartialFrame()) {
    if (_session.framesHandled() != before || _frameDeadline == Clock::time_point::max()) {
      _frameDeadline = DeadlineAfter(requestTimeout());
      armTimer(_frameDeadline);
    }
  } else {
    _frameDeadline = Clock::time_point::max();
  }
  noteBuffers();
  if (!mayRead()) {
    _paused = true;
    return;
  }
  readMore();
}

bool CChildConnection::mayRead() {
  return unsent() <= unsentLimit(_session.input().maxFrameSize()) && _budget->mayRead(held());
}

void CChildConnection::reportHeld() {
  const std::size_t now = _closed ? 0 : held();
  if (now == _reported) return;  // most replies leave at once: nothing to tell
  _reported = now;
  _budget->update(this, now, _closeForBudget);
}

void CChildConnection::flush() {
  if (_closed || _writing || _pending.empty()) return;
  _active.swap(_pending);
  _pending.clear();
  // Most replies fit the socket buffer: one send, no wait, no timer. Large texts go from where
  // the reply holds them, in the same system call.
  std::error_code error;
  _active.pieces(0, _pieces);
  std::size_t sent = _stream->writePiecesNow(_pieces, error);
  if (wouldBlock(error)) {
    sent = 0;
  } else if (error) {
    close("send to " + _peer + ": " + error.message());
    return;
  }
  if (sent == _active.size()) {
    _active.clear();  // its memory stays for the next reply, until the connection idles
    return;
  }
  _writing = true;
  _activeSent = sent;
  _writeDeadline = DeadlineAfter(replyTimeout());
  armTimer(_writeDeadline);
  writeRest();
}

// One write takes at most CFrameOutput::kMaxPieces pieces; onWritten comes back for the rest.
void CChildConnection::writeRest() {
  _active.pieces(_activeSent, _pieces);
  _stream->writeAllPieces(_pieces, [self = CChildConnectionRef(this)](const std::error_code& e,
                                                                      std::size_t n) {
    self->onWritten(e, n);
  });
}

void CChildConnection::onWritten(const std::error_code& error, std::size_t count) {
  _writing = false;
  if (_closed) {
    _active.release();  // the write no longer uses it
    return;
  }
  if (error) {
    close("send to " + _peer + ": " + error.message());
    return;
  }
  _activeSent += count;
  if (_activeSent < _active.size()) {
    _writing = true;
    writeRest();
    return;
  }
  _active.clear();
  _activeSent = 0;
  _writeDeadline = Clock::time_point::max();
  flush();
  reportHeld();
  noteBuffers();
  if (_closed) return;
  if (_paused && !_writing && mayRead()) {
    _paused = false;
    readMore();
  }
}

void CChildConnection::armTimer(Clock::time_point when) {
  if (_closed || when == Clock::time_point::max() || when >= _timerAt) return;
  _timerAt = when;
  // Made when first needed: most connections never need one.
  if (!_timer) _timer = std::make_unique<asio::steady_timer>(_listener->context());
  _timer->expires_at(when);
  _timer->async_wait([self = CChildConnectionRef(this)](const asio::error_code& e) {
    if (e) return;  // re-armed earlier, or closed
    self->_timerAt = Clock::time_point::max();
    self->onTimer();
  });
}

void CChildConnection::onTimer() {
  if (_closed) return;
  const Clock::time_point now = Clock::now();
  if (_frameDeadline <= now) {
    close(_session.helloReceived() ? "a frame was left unfinished beyond the request timeout"
                                   : "no hello within the request timeout");
    return;
  }
  if (_writing && _writeDeadline <= now) {
    close("replies were left unread beyond the reply timeout");
    return;
  }
  if (_idleDeadline <= now) {
    _idleDeadline = Clock::time_point::max();
    if (isIdle()) {
      // The read in progress holds the input buffer: stop it, release, and read again (see
      // onRead); without one, release at once.
      if (_reading) {
        _releasing = true;
        _stream->cancelRead();
      } else {
        releaseBuffers();
      }
    }
  }
  armTimer(std::min({_frameDeadline, _writing ? _writeDeadline : Clock::time_point::max(),
                     _idleDeadline}));
}

bool CChildConnection::isIdle() const noexcept {
  return !_writing && _pending.empty() && !_session.input().hasPartialFrame();
}

std::size_t CChildConnection::bufferBytes() const noexcept {
  return _session.input().capacity() + _pending.capacity() + _active.capacity();
}

// Buffers beyond kIdleBufferBytes stay while frames keep coming and go once the connection has
// idled for kIdleRelease.
void CChildConnection::noteBuffers() {
  if (_closed) return;
  const std::size_t bytes = bufferBytes();
  _heldBuffers = bytes;
  if (bytes <= kIdleBufferBytes || !isIdle()) return;
  _idleDeadline = Clock::now() + kIdleRelease;
  armTimer(_idleDeadline);
}

void CChildConnection::releaseBuffers() {
  if (!isIdle()) return;
  _session.input().release();
  _pending.release();
  _active.release();
  _heldBuffers = bufferBytes();
}

void CChildConnection::close(const std::string& why) {
  if (_closed.exchange(true)) return;
  _session.abandon(why);
  _stream->close();
  if (_timer) _timer->cancel();
  _stream.reset();
  _timer.reset();
  // Replies nobody will take: their memory goes back at once (a write in progress keeps its
  // buffer until its handler has run).
  _pending.release();
  if (!_writing) _active.release();
  _heldBuffers = 0;
  reportHeld();
  {
    std::lock_guard lock(_tokenMutex);
    _tokens.clear();
  }
  CChildConnectionRef record = _listener->removeChild(_id);
  // Only a child that was taken (hello accepted) was ever a connection of the server's users.
  if (_accepted && record) postDeathNotification();
}

}  // namespace kavra
