// The client side of one remote-object connection, apart from any transport: the hello, the
// calls, their replies and the connection's death. Shared by a client connection and its
// proxies.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CFrameDecoder.h"
#include "Platform/CFrameOutput.h"
#include "Platform/CRemoteProtocol.h"
#include "Platform/CRemoteValue.h"
#include "Platform/CWireFormat.h"
#include "Platform/IByteChannel.h"

namespace kavra {

// Threads: calls (ensureConnected, send) come one at a time, in the order their threads take
// the call lock, which each holds across its blocking I/O. invalidate(), isValid() and the
// protocol and settings take only the state lock, never held across I/O, so they return at once
// while a call waits for a slow server: invalidate() interrupts the channel and the call fails
// as from a dead connection.
class CClientLink : public std::enable_shared_from_this<CClientLink> {
 public:
  using Clock = IByteChannel::Clock;
  // Opens the transport by the deadline; throws CPlatformException when it cannot.
  using ChannelMaker = std::function<std::unique_ptr<IByteChannel>(Clock::time_point deadline)>;

  CClientLink(ChannelMaker maker, std::string description, double requestTimeout,
              double replyTimeout, std::size_t maxFrameSize);

  // Each operation that can kill the connection sets `died` when it did (the caller then posts
  // the death notification, outside the link's locks). All throw CPlatformException.
  // Opens the stream and sends the hello, then waits for the server's hello, or, without
  // `awaitHello`, leaves it to be read with the first call's reply.
  void ensureConnected(bool& died, bool awaitHello = true);
  CRemoteValue send(std::string_view selector, CRemoteArguments& arguments, bool& died);
  // send() in two halves: post() sends the call and returns its id at once; receive() waits for
  // that call's reply and gives what send() would have. Replies that come for other posted calls
  // meanwhile are kept for their own receive(); each posted call is received once.
  // `more`: another call follows at once, and this one may wait to leave with it (see
  // IByteChannel::sendPieces); a receive() pushes it out before it waits.
  std::uint32_t post(std::string_view selector, const CRemoteArguments& arguments, bool& died,
                     bool more = false);
  CRemoteValue receive(std::uint32_t callID, CRemoteArguments& arguments, bool& died);
  // True when the connection was alive.
  bool invalidate() noexcept;
  bool isValid() const noexcept;

  void setProtocol(const CRemoteProtocolRef& protocol);
  CRemoteProtocolRef protocol() const;
  // Applied from the next call on.
  void setMaxFrameSize(std::size_t bytes) noexcept { maxFrameSize = bytes; }
  // Any thread: the bytes the buffers held when the last call ended or they were released. A
  // link made by std::make_shared gives back what is above CConnection::kIdleBufferBytes once
  // no call has run for CConnection::kIdleRelease.
  std::size_t heldBuffers() const noexcept { return _heldBuffers; }

  const std::string description;
  std::atomic<double> requestTimeout;
  std::atomic<double> replyTimeout;
  std::atomic<std::size_t> maxFrameSize;

 private:
  // With the call lock held, as a call ends: notes when, and asks for the idle release.
  void noteBuffers() noexcept;
  std::optional<Clock::time_point> releaseIfIdle(Clock::time_point now);
  std::size_t bufferBytes() const noexcept;
  // Ends a call on the way out of its scope, however it left.
  struct CallEnd {
    CClientLink& link;
    ~CallEnd() { link.noteBuffers(); }
  };
  // `callFollows`: a call is sent right after, and the hello leaves in the same send.
  void connectLocked(bool& died, bool callFollows);
  // Sends _output whole and empties it; throws what the channel throws.
  void sendOutput(Clock::time_point deadline, bool more = false);
  void awaitHello(Clock::time_point deadline, bool& died);
  [[noreturn]] void die(const char* name, std::string reason, bool& died);
  void throwIfDead() const;
  // `helloFirst`: the frame awaited is the server's hello, and a length field that cannot be
  // one fails at once rather than after the rest of a frame that will never be a hello.
  const CFrameDecoder::Frame& awaitFrame(Clock::time_point deadline, bool& died,
                                         bool helloFirst = false);
  void checkArguments(const CRemoteMethod& method, const CRemoteArguments& arguments) const;
  // A posted call whose reply has not been received: what checks the reply, and the reply
  // once it has come ahead of the one a receive() waited for.
  struct Posted {
    std::uint32_t callID;
    CRemoteProtocolRef protocol;
    const CRemoteMethod* method;
    bool arrived = false;
    CWireFormat::Reply reply;
  };
  const CRemoteMethod& checkedMethod(std::string_view selector, CRemoteProtocolRef& declared) const;
  std::uint32_t postLocked(const CRemoteMethod& method, const CRemoteArguments& arguments,
                           bool& died, bool more);
  void awaitReply(std::uint32_t callID, bool& died);
  Posted* findPosted(std::uint32_t callID) noexcept;
  CRemoteValue takeReply(const CRemoteMethod& method, CRemoteArguments& arguments,
                         const CRemoteProtocol& protocol, CWireFormat::Reply& reply);

  // Taken first, for a whole call; guards the fields below it.
  std::mutex _callMutex;
  ChannelMaker _maker;
  bool _opened = false;     // the stream is open and the hello sent or held
  bool _helloHeld = false;  // the hello is in _output, to leave with the next call
  bool _connected = false;  // the server's hello has come
  std::uint32_t _nextCallID = 1;
  CFrameDecoder _input;
  CFrameDecoder::Frame _frame;
  CFrameOutput _output;  // a request's large texts are sent from the caller's values
  std::vector<std::span<const std::uint8_t>> _pieces;
  CWireFormat::Reply _reply;
  std::vector<Posted> _posted;  // in the order posted
  Clock::time_point _lastCall;
  bool _watched = false;  // the idle release will ask
  std::atomic<std::size_t> _heldBuffers{0};

  // Never held across I/O; guards the fields below it. The channel is replaced and closed
  // under both locks, and interrupted under this one alone.
  mutable std::mutex _stateMutex;
  std::unique_ptr<IByteChannel> _channel;
  bool _dead = false;
  std::string _deathReason;
  CRemoteProtocolRef _protocol;
};

// Turns seconds (> 0, possibly infinite) into a deadline from now.
IByteChannel::Clock::time_point DeadlineAfter(double seconds);

}  // namespace kavra
