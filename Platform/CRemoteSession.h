// The server side of one remote-object connection, apart from any transport: takes the bytes a
// client sent, dispatches its calls to the root object and produces the bytes to send back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/CFrameDecoder.h"
#include "Platform/CFrameOutput.h"
#include "Platform/CRemoteValue.h"
#include "Platform/CWireFormat.h"

namespace kavra {

class CConnection;
class IRemoteObject;

// Used on one thread at a time (the run-loop thread of its connection).
class CRemoteSession {
 public:
  explicit CRemoteSession(std::size_t maxFrameSize);

  // Where the transport puts received bytes (prepare, then commit).
  CFrameDecoder& input() noexcept { return _input; }
  const CFrameDecoder& input() const noexcept { return _input; }

  // Asked once, when the client's hello has arrived and is acceptable; false refuses the
  // client (process() then returns kClose with nothing more sent).
  void setHelloHandler(std::function<bool()> handler) { _onHello = std::move(handler); }

  enum class EOutcome { kOpen, kClose };
  // Handles every whole frame received so far: the hello (answered with the server's hello),
  // then requests, each answered by a reply appended to `output` (in order; a reply that would
  // exceed the frame limit is replaced by a raised reply saying so). Calls run on `root` with
  // CConnection::current() set to `connection`. kClose when the client broke the protocol (see
  // error()); replies to the frames before the fault are still in `output`.
  // Large texts of replies are taken into `output` out of line (CFrameOutput).
  EOutcome process(IRemoteObject* root, CConnection* connection, CFrameOutput& output);

  // Makes process() return kClose after the call in progress (the connection is closing).
  void abandon(const std::string& why) {
    if (_error.empty()) _error = why;
  }

  bool helloReceived() const noexcept { return _helloReceived; }
  // Frames handled so far (the hello included).
  std::uint64_t framesHandled() const noexcept { return _framesHandled; }
  const std::string& error() const noexcept { return _error; }
  void setMaxFrameSize(std::size_t bytes) noexcept;

  // The connection whose call is being dispatched on this thread; null outside a dispatch.
  static CConnection* currentConnection() noexcept;

 private:
  EOutcome fail(std::string why);
  bool handleHello(const CFrameDecoder::Frame& frame, CFrameOutput& output);
  bool handleRequest(const CFrameDecoder::Frame& frame, IRemoteObject* root,
                     CConnection* connection, CFrameOutput& output);
  void dispatch(IRemoteObject* root, CConnection* connection, CFrameOutput& output);

  CFrameDecoder _input;
  std::size_t _maxFrameSize;
  bool _helloReceived = false;
  std::uint64_t _framesHandled = 0;
  std::function<bool()> _onHello;
  std::string _error;
  CWireFormat::Request _request;     // reused from call to call
  CRemoteArguments _arguments;
};

}  // namespace kavra
