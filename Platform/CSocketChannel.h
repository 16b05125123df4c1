// The byte channel of a client connection over a stream socket (TCP or a local name): blocking
// calls on the caller's thread, bounded by socket timeouts.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "Platform/CSendPort.h"
#include "Platform/IByteChannel.h"

namespace kavra {

class CSocketChannel final : public IByteChannel {
 public:
  // Connects to the first address of `port` that takes the connection, by `deadline`.
  // Throws CPlatformException: kPortTimeoutException when the deadline passed,
  // kInvalidSendPortException when every address refused (naming the port and the system's
  // reason for the last one).
  static std::unique_ptr<CSocketChannel> connect(CSendPort& port, Clock::time_point deadline);

  // Takes over a connected socket.
  CSocketChannel(int fd, std::string description);
  ~CSocketChannel() override;

  void send(std::span<const std::uint8_t> bytes, Clock::time_point deadline) override;
  void sendPieces(std::span<const std::span<const std::uint8_t>> pieces,
                  Clock::time_point deadline, bool more = false) override;
  void push() noexcept override;
  std::size_t receive(std::span<std::uint8_t> buffer, Clock::time_point deadline) override;
  std::size_t receiveFull(std::span<std::uint8_t> buffer, Clock::time_point deadline) override;
  void interrupt() noexcept override;
  void close() noexcept override;
  std::string description() const override { return _description; }

 private:
  // Sets SO_RCVTIMEO or SO_SNDTIMEO for `deadline`, skipping the system call when the value in
  // force is already right to within a few milliseconds (the usual case: one wait per call).
  void applyTimeout(int option, Clock::time_point deadline, std::chrono::microseconds& applied);
  std::size_t receiveWith(std::span<std::uint8_t> buffer, Clock::time_point deadline, int flags);
  // Grows a local-name socket's send buffer so that `bytes` go in one write (see the .cpp).
  void fitSendBuffer(std::size_t bytes) noexcept;
  // Sends up to this size are left to the buffer the system gives.
  static constexpr std::size_t kGivenSendBuffer = 128 * 1024;

  int _fd;
  bool _corked = false;  // bytes sent with MSG_MORE may wait in the kernel
  std::size_t _sendBuffer = 0;  // the largest send fitSendBuffer() has seen
  std::string _description;
  std::chrono::microseconds _appliedReceive{-1};
  std::chrono::microseconds _appliedSend{-1};
};

}  // namespace kavra
