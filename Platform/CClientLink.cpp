#include "Platform/CClientLink.h"

#include <cmath>

#include "Platform/CPlatformException.h"

namespace kavra {

IByteChannel::Clock::time_point DeadlineAfter(double seconds) {
  using Clock = IByteChannel::Clock;
  // Beyond a year is "no limit" (and keeps the arithmetic clear of overflow).
  if (!std::isfinite(seconds) || seconds > 365.0 * 86400.0) return Clock::time_point::max();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds));
}

CRemoteProxy::Link::Link(ChannelMaker maker, std::string desc, double request, double reply,
                         std::size_t maxFrame)
    : description(std::move(desc)),
      requestTimeout(request),
      replyTimeout(reply),
      maxFrameSize(maxFrame),
      _maker(std::move(maker)),
      _input(maxFrame, 512) {}

void CRemoteProxy::Link::die(const char* name, std::string reason, bool& died) {
  if (!_dead) {
    _dead = true;
    died = true;
    _deathReason = reason;
    _connected = false;
    if (_channel) _channel->close();
  }
  throw CPlatformException(name, std::move(reason));
}

bool CRemoteProxy::Link::invalidate() noexcept {
  std::lock_guard lock(_mutex);
  if (_dead) return false;
  _dead = true;
  _deathReason = "connection to " + description + " was invalidated";
  _connected = false;
  if (_channel) _channel->close();
  return true;
}

bool CRemoteProxy::Link::isValid() const noexcept {
  std::lock_guard lock(_mutex);
  return !_dead;
}

void CRemoteProxy::Link::setProtocol(const CRemoteProtocolRef& protocol) {
  std::lock_guard lock(_mutex);
  _protocol = protocol;
}

CRemoteProtocolRef CRemoteProxy::Link::protocol() const {
  std::lock_guard lock(_mutex);
  return _protocol;
}

void CRemoteProxy::Link::setMaxFrameSize(std::size_t bytes) {
  std::lock_guard lock(_mutex);
  maxFrameSize = bytes;
  _input.setMaxFrameSize(bytes);
}

void CRemoteProxy::Link::ensureConnected(bool& died) {
  std::lock_guard lock(_mutex);
  connectLocked(died);
}

void CRemoteProxy::Link::connectLocked(bool& died) {
  if (_dead)
    throw CPlatformException(CPlatformException::kInvalidSendPortException, _deathReason);
  if (_connected) return;
  const auto requestDeadline = DeadlineAfter(requestTimeout);
  try {
    _channel = _maker(requestDeadline);
    _output.clear();
    CWireFormat::appendHello(_output);
    _channel->send(_output, requestDeadline);
  } catch (const CPlatformException& e) {
    die(e.name().c_str(), e.reason(), died);
  }
  const CFrameDecoder::Frame& frame = awaitFrame(DeadlineAfter(replyTimeout), died);
  std::uint16_t version = 0;
  std::string why;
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
const CFrameDecoder::Frame& CRemoteProxy::Link::awaitFrame(Clock::time_point deadline,
                                                            bool& died) {
  for (;;) {
    switch (_input.next(_frame)) {
      case CFrameDecoder::EResult::kFrame: return _frame;
      case CFrameDecoder::EResult::kError:
        die(CPlatformException::kPortReceiveException,
            "malformed data from " + description + ": " + _input.error(), died);
      case CFrameDecoder::EResult::kNeedMore: break;
    }
    std::size_t n = 0;
    try {
      n = _channel->receive(_input.prepare(4096), deadline);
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

void CRemoteProxy::Link::checkArguments(const CRemoteMethod& method,
                                        const CRemoteArguments& arguments) const {
  const auto& declared = method.arguments();
  if (arguments.size() != declared.size())
    throw CPlatformException(CPlatformException::kInvalidArgumentException,
                             "'" + method.selector() + "' takes " +
                                 std::to_string(declared.size()) + " arguments, " +
                                 std::to_string(arguments.size()) + " were given");
  for (std::size_t i = 0; i < declared.size(); ++i) {
    if (declared[i].direction == ERemoteDirection::kOut) continue;
    if (!CWireFormat::matches(arguments[i], declared[i].type) ||
        !arguments[i].isSendable())
      throw CPlatformException(CPlatformException::kInvalidArgumentException,
                               "argument " + std::to_string(i + 1) + " of '" + method.selector() +
                                   "' must be " + RemoteTypeName(declared[i].type) +
                                   (declared[i].type == ERemoteType::kText ? " in UTF-8" : ""));
  }
}

CRemoteValue CRemoteProxy::Link::send(std::string_view selector, CRemoteArguments& arguments,
                                      bool& died) {
  std::lock_guard lock(_mutex);
  if (!_protocol)
    throw CPlatformException(CPlatformException::kInvalidArgumentException,
                             "no protocol declared for the proxy of " + description);
  const CRemoteMethod* method = _protocol->find(selector);
  if (!method)
    throw CPlatformException(CPlatformException::kInvalidArgumentException,
                             "selector '" + std::string(selector) + "' is not in protocol '" +
                                 _protocol->name() + "'");
  checkArguments(*method, arguments);
  connectLocked(died);

  const std::uint32_t id = _nextCallID++;
  if (_nextCallID == 0) _nextCallID = 1;
  _output.clear();
  CWireFormat::appendRequest(_output, id, *method, arguments);
  if (_output.size() - 4 > maxFrameSize)
    throw CPlatformException(CPlatformException::kInvalidArgumentException,
                             "the call of '" + method->selector() + "' takes " +
                                 std::to_string(_output.size() - 4) +
                                 " bytes, beyond the frame limit of " +
                                 std::to_string(maxFrameSize.load()));
  try {
    _channel->send(_output, DeadlineAfter(requestTimeout));
  } catch (const CPlatformException& e) {
    // Part of the frame may have gone: the stream cannot carry another call.
    die(e.name().c_str(), e.reason(), died);
  }
  const auto deadline = DeadlineAfter(replyTimeout);
  for (;;) {
    const CFrameDecoder::Frame& frame = awaitFrame(deadline, died);
    std::string why;
    if (frame.type != CWireFormat::kReply || !CWireFormat::decodeReply(frame.payload, _reply, why))
      die(CPlatformException::kPortReceiveException,
          "malformed reply from " + description + (why.empty() ? "" : ": " + why), died);
    if (_reply.callID == id) break;
    // The late reply of a call that timed out: not ours, dropped.
  }
  return takeReply(*method, arguments, died);
}

CRemoteValue CRemoteProxy::Link::takeReply(const CRemoteMethod& method,
                                           CRemoteArguments& arguments, bool&) {
  if (_reply.status == CWireFormat::kRaised)
    throw CPlatformException(_reply.exceptionName, _reply.exceptionReason);
  const auto& declared = method.arguments();
  bool fits = _reply.values.size() == method.returnedCount();
  for (std::size_t i = 0, k = 0; fits && i < declared.size(); ++i)
    if (declared[i].direction != ERemoteDirection::kIn)
      fits = CWireFormat::matches(_reply.values[k++], declared[i].type);
  if (!fits)
    throw CPlatformException(CPlatformException::kInvalidArgumentException,
                             "the reply to '" + method.selector() + "' from " + description +
                                 " does not match protocol '" + _protocol->name() + "'");
  for (std::size_t i = 0, k = 0; i < declared.size(); ++i)
    if (declared[i].direction != ERemoteDirection::kIn) arguments[i] = std::move(_reply.values[k++]);
  return std::move(_reply.result);
}

}  // namespace kavra
