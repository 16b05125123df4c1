#include "Platform/CRemoteSession.h"

#include "Platform/CPlatformException.h"
#include "Platform/IRemoteObject.h"

namespace kavra {
namespace {

thread_local CConnection* tCurrentConnection = nullptr;

// Restores the earlier value rather than null, also when the call throws: if a call on A leads to
// one on B in the same thread, currentConnection() is A again after B ends.
struct CurrentConnectionScope {
  explicit CurrentConnectionScope(CConnection* c) : saved(tCurrentConnection) {
    tCurrentConnection = c;
  }
  ~CurrentConnectionScope() { tCurrentConnection = saved; }
  CConnection* saved;
};

// Appended piece by piece: "'" + std::string(...) trips a false -Wrestrict of g++ 12.
std::string describeSelector(std::string_view selector) {
  std::string quoted;
  quoted.reserve(selector.size() + 2);
  quoted.append(1, '\'').append(selector).append(1, '\'');
  return quoted;
}

}  // namespace

CRemoteSession::CRemoteSession(std::size_t maxFrameSize)
    : _input(maxFrameSize), _maxFrameSize(maxFrameSize) {}

CConnection* CRemoteSession::currentConnection() noexcept { return tCurrentConnection; }

// One limit serves both ways: the decoder gets it for incoming frames, and handleRequest() applies
// it to replies.
void CRemoteSession::setMaxFrameSize(std::size_t bytes) noexcept {
  _maxFrameSize = bytes;
  _input.setMaxFrameSize(bytes);
}

CRemoteSession::EOutcome CRemoteSession::fail(std::string why) {
  if (_error.empty()) _error = std::move(why);
  return EOutcome::kClose;
}

CRemoteSession::EOutcome CRemoteSession::process(IRemoteObject* root, CConnection* connection,
                                                 CFrameOutput& output) {
  if (!_error.empty()) return EOutcome::kClose;
  CFrameDecoder::Frame frame;
  for (;;) {
    switch (_input.next(frame)) {
      case CFrameDecoder::EResult::kNeedMore: return EOutcome::kOpen;
      case CFrameDecoder::EResult::kError: return fail(_input.error());
      case CFrameDecoder::EResult::kFrame: break;
    }
    ++_framesHandled;
    const bool ok = _helloReceived ? handleRequest(frame, root, connection, output)
                                   : handleHello(frame, output);
    if (!ok || !_error.empty()) return EOutcome::kClose;
  }
}

bool CRemoteSession::handleHello(const CFrameDecoder::Frame& frame, CFrameOutput& output) {
  if (frame.type != CWireFormat::kHello) return fail("first frame is not a hello"), false;
  std::uint16_t version = 0;
  std::string why;
  if (!CWireFormat::decodeHello(frame.payload, version, why))
    return fail("malformed hello: " + why), false;
  if (version != CWireFormat::kVersion)
    return fail("unsupported protocol version " + std::to_string(version)), false;
  _helloReceived = true;
  bool accepted = true;
  if (_onHello) {
    try {
      accepted = _onHello();
    } catch (...) {
      accepted = false;
    }
  }
  if (!accepted) return fail("client refused"), false;
  CWireFormat::appendHello(output.bytes());
  return true;
}

bool CRemoteSession::handleRequest(const CFrameDecoder::Frame& frame, IRemoteObject* root,
                                   CConnection* connection, CFrameOutput& output) {
  if (frame.type != CWireFormat::kRequest)
    return fail("unexpected frame type " + std::to_string(frame.type)), false;
  std::string why;
  if (!CWireFormat::decodeRequest(frame.payload, _request, why))
    return fail("malformed request: " + why), false;
  const std::size_t before = output.size(), beforeOwn = output.bytes().size();
  dispatch(root, connection, output);
  if (output.size() - before - 4 > _maxFrameSize) {
    output.truncate(beforeOwn);
    CWireFormat::appendRaisedReply(
        output.bytes(), _request.callID, CPlatformException::kPortSendException,
        "the reply to " + describeSelector(_request.selector) + " exceeds the frame limit of " +
            std::to_string(_maxFrameSize) + " bytes");
  }
  return true;
}

// Checks the call against the root object's protocol, performs it and appends the reply. A
// call that cannot be performed is answered with a raised reply; the connection stays open.
void CRemoteSession::dispatch(IRemoteObject* root, CConnection* connection,
                              CFrameOutput& output) {
  const std::uint32_t id = _request.callID;
  auto raise = [&](const char* name, const std::string& reason) {
    CWireFormat::appendRaisedReply(output.bytes(), id, name, reason);
  };
  if (!root) return raise(CPlatformException::kInvalidArgumentException, "no root object");
  const CRemoteProtocol* protocol = nullptr;
  const CRemoteMethod* method = nullptr;
  try {
    protocol = &root->remoteProtocol();
    method = protocol->find(_request.selector);
  } catch (...) {
  }
  if (!method)
    return raise(CPlatformException::kInvalidArgumentException,
                 "selector " + describeSelector(_request.selector) + " is not in protocol '" +
                     (protocol ? protocol->name() : std::string()) + "'");
  const auto& declared = method->arguments();
  if (_request.values.size() != method->sentCount())
    return raise(CPlatformException::kInvalidArgumentException,
                 describeSelector(_request.selector) + " takes " +
                     std::to_string(method->sentCount()) + " values, " +
                     std::to_string(_request.values.size()) + " were sent");
  _arguments.resize(declared.size());
  for (std::size_t i = 0, sent = 0; i < declared.size(); ++i) {
    if (declared[i].direction == ERemoteDirection::kOut) {
      _arguments[i] = CRemoteValue::zero(declared[i].type);
      continue;
    }
    CRemoteValue& value = _request.values[sent++];
    if (!CWireFormat::matches(value, declared[i].type))
      return raise(CPlatformException::kInvalidArgumentException,
                   "argument " + std::to_string(i + 1) + " of " +
                       describeSelector(_request.selector) + " must be " +
                       RemoteTypeName(declared[i].type) + ", not " + RemoteTypeName(value.type()));
    _arguments[i] = std::move(value);
  }
  CRemoteValue result;
  try {
    CurrentConnectionScope scope(connection);
    result = root->performSelector(*method, _arguments);
  } catch (const CPlatformException& e) {
    return raise(e.name().c_str(), e.reason());
  } catch (const std::exception& e) {
    return raise(CPlatformException::kGenericException, e.what());
  } catch (...) {
    return raise(CPlatformException::kGenericException, "unknown exception");
  }
  for (std::size_t i = 0; i < declared.size(); ++i)
    if (declared[i].direction != ERemoteDirection::kIn &&
        (!CWireFormat::matches(_arguments[i], declared[i].type) ||
         !_arguments[i].isSendable()))
      return raise(CPlatformException::kGenericException,
                   "the root object wrote a " + std::string(RemoteTypeName(_arguments[i].type())) +
                       " that cannot travel into argument " + std::to_string(i + 1) + " of " +
                       describeSelector(_request.selector));
  if (!result.isSendable())
    return raise(CPlatformException::kGenericException,
                 "the result of " + describeSelector(_request.selector) + " is not UTF-8");
  CWireFormat::appendReplyTakingTexts(output, id, result, *method, _arguments);
  // The values are in the reply now (its large texts moved into it, and freed once it has been
  // written); a connection that waits for its next call should not keep a text alive meanwhile.
  _arguments.clear();
}

}  // namespace kavra
