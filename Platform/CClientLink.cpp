#include "Platform/CClientLink.h"

#include <algorithm>
#include <cmath>

#include "Platform/CConnection.h"
#include "Platform/CIdleBufferReleaser.h"
#include "Platform/CPlatformException.h"

namespace kavra {

// NaN and the infinities also give time_point::max(); 2.5 gives now plus 2500 ms, cut to whole
// clock ticks.
IByteChannel::Clock::time_point DeadlineAfter(double seconds) {
  using Clock = IByteChannel::Clock;
  // Beyond a year is "no limit" (and keeps the arithmetic clear of overflow).
  if (!std::isfinite(seconds) || seconds > 365.0 * 86400.0) return Clock::time_point::max();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds));
}

CClientLink::CClientLink(ChannelMaker maker, std::string desc, double request, double reply,
                         std::size_t maxFrame)
    : description(std::move(desc)),
      requestTimeout(request),
      replyTimeout(reply),
      maxFrameSize(maxFrame),
      _maker(std::move(maker)),
      _input(maxFrame, 512) {}

// Called with the call lock held. A death that invalidate() caused first is the one reported.
void CClientLink::die(const char* name, std::string reason, bool& died) {
  std::unique_ptr<IByteChannel> closing;
  {
    std::lock_guard lock(_stateMutex);
    closing = std::move(_channel);
    _connected = _opened = false;
    _posted.clear();
    if (_dead)
      throw CPlatformException(CPlatformException::kInvalidSendPortException, _deathReason);
    _dead = true;
    died = true;
    _deathReason = reason;
  }
  throw CPlatformException(name, std::move(reason));
}

void CClientLink::throwIfDead() const {
  std::lock_guard lock(_stateMutex);
  if (_dead) throw CPlatformException(CPlatformException::kInvalidSendPortException, _deathReason);
}

bool CClientLink::invalidate() noexcept {
  // A call in progress holds the call lock and closes the channel itself once it has failed;
  // without one, the channel closes here.
  std::unique_lock call(_callMutex, std::try_to_lock);
  // Locals go in reverse order: the state lock is released, then the channel closes, then the call
  // lock is released. No other call can therefore start while the channel is closing.
  std::unique_ptr<IByteChannel> closing;
  std::lock_guard lock(_stateMutex);
  if (_dead) return false;
  _dead = true;
  _deathReason = "connection to " + description + " was invalidated";
  if (call.owns_lock()) {
    closing = std::move(_channel);
  } else if (_channel) {
    // The state lock keeps the call in progress from moving the channel out and destroying it
    // during the interrupt. If there is no channel yet, a call that is still connecting finds
    // _dead set in connectLocked().
    _channel->interrupt();
  }
  return true;
}

bool CClientLink::isValid() const noexcept {
  std::lock_guard lock(_stateMutex);
  return !_dead;
}

void CClientLink::setProtocol(const CRemoteProtocolRef& protocol) {
  std::lock_guard lock(_stateMutex);
  _protocol = protocol;
}

CRemoteProtocolRef CClientLink::protocol() const {
  std::lock_guard lock(_stateMutex);
  return _protocol;
}

std::size_t CClientLink::bufferBytes() const noexcept {
  return _input.capacity() + _output.bytes().capacity();
}

void CClientLink::noteBuffers() noexcept {
  _lastCall = Clock::now();
  const std::size_t bytes = bufferBytes();
  _heldBuffers = bytes;
  if (bytes <= CConnection::kIdleBufferBytes || _watched) return;
  try {
    // The releaser keeps the link alive while it asks.
    CIdleBufferReleaser::shared().watch(
        weak_from_this(), [this](Clock::time_point now) { return releaseIfIdle(now); },
        _lastCall + CConnection::kIdleRelease);
    _watched = true;
  } catch (...) {
    // No memory to watch with: the buffers stay until the next call or the close.
  }
}

// On the releaser's thread. A call under way (or one waiting for a slow reply) holds the call
// lock: asked again later.
std::optional<CClientLink::Clock::time_point> CClientLink::releaseIfIdle(Clock::time_point now) {
  std::unique_lock call(_callMutex, std::try_to_lock);
  if (!call.owns_lock()) return now + CConnection::kIdleRelease;
  const Clock::time_point due = _lastCall + CConnection::kIdleRelease;
  if (now < due) return due;
  _input.release();  // kept while part of a late reply is buffered
  if (!_helloHeld) _output.release();  // a held hello waits for the first call
  _heldBuffers = bufferBytes();
  _watched = false;
  return std::nullopt;
}

void CClientLink::ensureConnected(bool& died, bool awaitHello) {
  std::lock_guard lock(_callMutex);
  CallEnd end{*this};
  connectLocked(died, !awaitHello);
  if (awaitHello) this->awaitHello(DeadlineAfter(replyTimeout), died);
}

// Opens the stream and sends the hello. The server's hello is awaited by ensureConnected() or,
// when it was asked not to wait, read before the first call's reply: the server reads frames
// in order, so the hello and the first call then cost one round trip.
void CClientLink::connectLocked(bool& died, bool callFollows) {
  throwIfDead();
  _input.setMaxFrameSize(maxFrameSize);
  if (_opened) return;
  const auto requestDeadline = DeadlineAfter(requestTimeout);
  try {
    std::unique_ptr<IByteChannel> channel = _maker(requestDeadline);
    {
      std::lock_guard lock(_stateMutex);
      _channel = std::move(channel);
      if (_dead) channel = std::move(_channel);  // invalidated while connecting: closed below
    }
    throwIfDead();
    _output.clear();
    CWireFormat::appendHello(_output.bytes());
    // With a call to follow, the hello waits in _output and leaves in that call's send.
    if (callFollows) {
      _helloHeld = true;
    } else {
      sendOutput(requestDeadline);
    }
  } catch (const CPlatformException& e) {
    die(e.name().c_str(), e.reason(), died);
  }
  _opened = true;
}

// The server's hello, once per connection, before the first reply.
void CClientLink::awaitHello(Clock::time_point deadline, bool& died) {
  if (_connected) return;
  const CFrameDecoder::Frame& frame = awaitFrame(deadline, died, true);
  std::uint16_t version = 0;
  std::string why;
  // For a wrong frame type decodeHello() is not run, so `why` stays empty and the message ends in
  // "(no hello)".
  if (frame.type != CWireFormat::kHello || !CWireFormat::decodeHello(frame.payload, version, why))
    die(CPlatformException::kPortReceiveException,
        description + " is not a remote-object server (no hello" +
            (why.empty() ? std::string(")") : ": " + why + ")"),
        died);
  if (version != CWireFormat::kVersion)
    die(CPlatformException::kPortReceiveException,
        description + " speaks protocol version " + std::to_string(version), died);
  _connected = true;
}

// Waits for the next whole frame. A timeout leaves the connection open (what has arrived of a
// frame stays buffered for the next wait); anything else that goes wrong kills it.
const CFrameDecoder::Frame& CClientLink::awaitFrame(Clock::time_point deadline, bool& died,
                                                    bool helloFirst) {
  constexpr std::uint32_t kHelloLength = 1 + CWireFormat::kHelloPayloadSize;
  if (_helloHeld) {
    try {
      sendOutput(deadline);  // no call took it along
    } catch (const CPlatformException& e) {
      die(e.name().c_str(), e.reason(), died);
    }
  }
  _channel->push();  // what was sent for later goes now: its reply is awaited
  for (;;) {
    std::uint32_t length = 0;
    if (helloFirst && _input.peekLength(length) && length != kHelloLength)
      die(CPlatformException::kPortReceiveException,
          description + " is not a remote-object server (its first frame of " +
              std::to_string(length) + " bytes cannot be a hello)",
          died);
    switch (_input.next(_frame)) {
      case CFrameDecoder::EResult::kFrame: return _frame;
      case CFrameDecoder::EResult::kError:
        die(CPlatformException::kPortReceiveException,
            "malformed data from " + description + ": " + _input.error(), died);
      case CFrameDecoder::EResult::kNeedMore: break;
    }
    std::size_t n = 0;
    try {
      // With the frame's length known, its rest in one wait; else what has come.
      const std::size_t missing = _input.missing();
      const auto room = _input.prepare(4096);
      n = missing > 0 ? _channel->receiveFull(room.first(std::min(missing, room.size())), deadline)
                      : _channel->receive(room, deadline);
    } catch (const CPlatformException& e) {
      if (e.name() == CPlatformException::kPortTimeoutException && _connected) throw;
      die(e.name().c_str(), e.reason(), died);
    }
    if (n == 0)
      die(CPlatformException::kInvalidSendPortException,
          "connection to " + description + " was closed by the peer", died);
    _input.commit(n);
  }
}

void CClientLink::checkArguments(const CRemoteMethod& method,
                                 const CRemoteArguments& arguments) const {
  const auto& declared = method.arguments();
  if (arguments.size() != declared.size())
    throw CPlatformException(CPlatformException::kInvalidArgumentException,
                             "'" + method.selector() + "' takes " +
                                 std::to_string(declared.size()) + " arguments, " +
                                 std::to_string(arguments.size()) + " were given");
  for (std::size_t i = 0; i < declared.size(); ++i) {
    // An out argument may hold anything on the way in, since takeReply() overwrites it.
    if (declared[i].direction == ERemoteDirection::kOut) continue;
    if (!CWireFormat::matches(arguments[i], declared[i].type) ||
        !arguments[i].isSendable())
      throw CPlatformException(CPlatformException::kInvalidArgumentException,
                               "argument " + std::to_string(i + 1) + " of '" + method.selector() +
                                   "' must be " + RemoteTypeName(declared[i].type) +
                                   (declared[i].type == ERemoteType::kText ? " in UTF-8" : ""));
  }
}

const CRemoteMethod& CClientLink::checkedMethod(std::string_view selector,
                                                CRemoteProtocolRef& declared) const {
  declared = protocol();
  if (!declared)
    throw CPlatformException(CPlatformException::kInvalidArgumentException,
                             "no protocol declared for the proxy of " + description);
  const CRemoteMethod* method = declared->find(selector);
  if (!method)
    throw CPlatformException(CPlatformException::kInvalidArgumentException,
                             "selector '" + std::string(selector) + "' is not in protocol '" +
                                 declared->name() + "'");
  return *method;
}

// With the call lock held: connects if need be and sends the call.
std::uint32_t CClientLink::postLocked(const CRemoteMethod& method,
                                      const CRemoteArguments& arguments, bool& died, bool more) {
  connectLocked(died, true);
  const std::uint32_t id = _nextCallID++;
  if (_nextCallID == 0) _nextCallID = 1;
  if (!_helloHeld) _output.clear();
  const std::size_t start = _output.size();  // the held hello goes in front, in the same send
  CWireFormat::appendRequest(_output, id, method, arguments);
  if (const std::size_t length = _output.size() - start - 4; length > maxFrameSize) {
    _output.clear();
    if (_helloHeld) CWireFormat::appendHello(_output.bytes());
    throw CPlatformException(CPlatformException::kInvalidArgumentException,
                             "the call of '" + method.selector() + "' takes " +
                                 std::to_string(length) + " bytes, beyond the frame limit of " +
                                 std::to_string(maxFrameSize.load()));
  }
  try {
    sendOutput(DeadlineAfter(requestTimeout), more);
  } catch (const CPlatformException& e) {
    // Part of the frame may have gone: the stream cannot carry another call.
    die(e.name().c_str(), e.reason(), died);
  }
  return id;
}

void CClientLink::sendOutput(Clock::time_point deadline, bool more) {
  std::size_t sent = 0;
  try {
    while (sent < _output.size()) {
      _output.pieces(sent, _pieces);
      _channel->sendPieces(_pieces, deadline, more);
      for (const auto piece : _pieces) sent += piece.size();
    }
  } catch (...) {
    _output.clear();  // it borrows the caller's texts
    _helloHeld = false;
    throw;
  }
  _output.clear();
  _helloHeld = false;
}

CClientLink::Posted* CClientLink::findPosted(std::uint32_t callID) noexcept {
  for (auto& posted : _posted)
    if (posted.callID == callID) return &posted;
  return nullptr;
}

// Reads replies until the one of `callID` is in _reply. The replies of other posted calls are
// kept for them; any other is the late reply of a call that timed out, and is dropped.
void CClientLink::awaitReply(std::uint32_t callID, bool& died) {
  const auto deadline = DeadlineAfter(replyTimeout);
  awaitHello(deadline, died);
  for (;;) {
    const CFrameDecoder::Frame& frame = awaitFrame(deadline, died);
    std::string why;
    if (frame.type != CWireFormat::kReply || !CWireFormat::decodeReply(frame.payload, _reply, why))
      die(CPlatformException::kPortReceiveException,
          "malformed reply from " + description + (why.empty() ? "" : ": " + why), died);
    if (_reply.callID == callID) return;
    Posted* other = findPosted(_reply.callID);
    if (other && !other->arrived) {
      other->reply = std::move(_reply);
      other->arrived = true;
    }
  }
}

CRemoteValue CClientLink::send(std::string_view selector, CRemoteArguments& arguments,
                               bool& died) {
  CRemoteProtocolRef declared;
  const CRemoteMethod& method = checkedMethod(selector, declared);
  checkArguments(method, arguments);
  std::lock_guard lock(_callMutex);
  CallEnd end{*this};
  awaitReply(postLocked(method, arguments, died, false), died);
  return takeReply(method, arguments, *declared, _reply);
}

std::uint32_t CClientLink::post(std::string_view selector, const CRemoteArguments& arguments,
                                bool& died, bool more) {
  CRemoteProtocolRef declared;
  const CRemoteMethod& method = checkedMethod(selector, declared);
  checkArguments(method, arguments);
  std::lock_guard lock(_callMutex);
  CallEnd end{*this};
  const std::uint32_t id = postLocked(method, arguments, died, more);
  _posted.push_back(Posted{id, declared, &method, false, {}});
  return id;
}

CRemoteValue CClientLink::receive(std::uint32_t callID, CRemoteArguments& arguments,
                                  bool& died) {
  std::lock_guard lock(_callMutex);
  CallEnd end{*this};
  throwIfDead();
  Posted* posted = findPosted(callID);
  if (!posted)
    throw CPlatformException(CPlatformException::kInvalidArgumentException,
                             "no call " + std::to_string(callID) + " posted to " + description +
                                 " awaits its reply");
  if (arguments.size() != posted->method->arguments().size())
    throw CPlatformException(CPlatformException::kInvalidArgumentException,
                             "'" + posted->method->selector() + "' takes " +
                                 std::to_string(posted->method->arguments().size()) +
                                 " arguments, " + std::to_string(arguments.size()) +
                                 " were given");
  const auto forget = [this, callID] {
    std::erase_if(_posted, [callID](const Posted& p) { return p.callID == callID; });
  };
  if (!posted->arrived) {
    try {
      awaitReply(callID, died);
    } catch (...) {
      forget();  // a late reply is dropped, as after send()
      throw;
    }
    posted = findPosted(callID);
    posted->reply = std::move(_reply);
  }
  Posted taken = std::move(*posted);
  forget();
  return takeReply(*taken.method, arguments, *taken.protocol, taken.reply);
}

CRemoteValue CClientLink::takeReply(const CRemoteMethod& method, CRemoteArguments& arguments,
                                    const CRemoteProtocol& protocol, CWireFormat::Reply& reply) {
  if (reply.status == CWireFormat::kRaised)
    throw CPlatformException(reply.exceptionName, reply.exceptionReason);
  const auto& declared = method.arguments();
  bool fits = reply.values.size() == method.returnedCount();
  for (std::size_t i = 0, k = 0; fits && i < declared.size(); ++i)
    if (declared[i].direction != ERemoteDirection::kIn)
      fits = CWireFormat::matches(reply.values[k++], declared[i].type);
  if (!fits)
    throw CPlatformException(CPlatformException::kInvalidArgumentException,
                             "the reply to '" + method.selector() + "' from " + description +
                                 " does not match protocol '" + protocol.name() + "'");
  for (std::size_t i = 0, k = 0; i < declared.size(); ++i)
    if (declared[i].direction != ERemoteDirection::kIn) arguments[i] = std::move(reply.values[k++]);
  return std::move(reply.result);
}

}  // namespace kavra
