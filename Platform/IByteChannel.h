// The seam between a client connection and its transport: a blocking byte stream with
// deadlines (a socket, or memory in tests).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kavra {

// Used by one thread at a time, but for interrupt().
class IByteChannel {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~IByteChannel() = default;

  // Sends every byte by `deadline` (time_point::max(): no limit). Throws CPlatformException
  // kPortTimeoutException when the deadline passed first (part may have gone), or
  // kPortSendException when the stream failed.
  virtual void send(std::span<const std::uint8_t> bytes, Clock::time_point deadline) = 0;
  // The same for bytes in pieces, which go out in order as one stream (one vectored system
  // call where the channel has it). `more`: more bytes follow at once, and these may wait for
  // them (over TCP at most the system's cork time, 200 ms) to leave in the same segment;
  // push() sends what waits. By default one send() a piece, and nothing waits.
  virtual void sendPieces(std::span<const std::span<const std::uint8_t>> pieces,
                          Clock::time_point deadline, bool more = false) {
    (void)more;
    for (const auto piece : pieces) send(piece, deadline);
  }
  virtual void push() noexcept {}

  // Receives what has arrived, at least one byte, waiting until `deadline`; 0 when the peer
  // closed the stream. Throws CPlatformException kPortTimeoutException when nothing came by the
  // deadline, kPortReceiveException when the stream failed.
  virtual std::size_t receive(std::span<std::uint8_t> buffer, Clock::time_point deadline) = 0;

  // The same, but may wait until `buffer` is full (the rest of a frame whose length is known):
  // one system call for a large frame. Returns less when the peer closed or the deadline came.
  virtual std::size_t receiveFull(std::span<std::uint8_t> buffer, Clock::time_point deadline) {
    return receive(buffer, deadline);
  }

  // Any thread, also while another one is inside send() or receive(): makes those return at
  // once (receive() with 0, send() failing) and every later one do the same. The channel
  // still needs close().
  virtual void interrupt() noexcept = 0;
  virtual void close() noexcept = 0;
  // The peer, for messages ("tcp 127.0.0.1:5000").
  virtual std::string description() const = 0;
};

}  // namespace kavra
