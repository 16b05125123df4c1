// Cuts a byte stream into remote-object frames, incrementally and within a size limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kavra {

// Receive into prepare(), commit() what arrived, then take frames with next() until it asks for
// more. The payloads that next() hands out stay valid until the next prepare() or append().
// Not thread-safe: one per connection.
class CFrameDecoder {
 public:
  explicit CFrameDecoder(std::size_t maxFrameSize, std::size_t initialCapacity = 4096);

  struct Frame {
    std::uint8_t type = 0;
    std::span<const std::uint8_t> payload;
  };
  enum class EResult { kNeedMore, kFrame, kError };

  // Room for at least `minimum` more bytes (the buffer grows with the data actually received,
  // never ahead of it by more than a doubling, so a length field alone cannot make it large).
  std::span<std::uint8_t> prepare(std::size_t minimum = 1);
  void commit(std::size_t count) noexcept { _end += count; }
  void append(const std::uint8_t* data, std::size_t count);

  // The next whole frame, kNeedMore until one has arrived, or kError (sticky) for a length of
  // 0 or above the limit; error() says which.
  EResult next(Frame& frame);
  const std::string& error() const noexcept { return _error; }

  // The length field of the next frame, once its four bytes have come; false before.
  bool peekLength(std::uint32_t& length) const noexcept;
  // Whether part of a frame has arrived (a deadline for the rest applies).
  bool hasPartialFrame() const noexcept { return _end > _begin; }
  std::size_t buffered() const noexcept { return _end - _begin; }
  std::size_t capacity() const noexcept { return _buffer.size(); }
  // Gives back memory above the initial capacity when nothing is buffered.
  void shrinkIfIdle();

  void setMaxFrameSize(std::size_t bytes) noexcept { _maxFrameSize = bytes; }
  std::size_t maxFrameSize() const noexcept { return _maxFrameSize; }

 private:
  std::vector<std::uint8_t> _buffer;
  std::size_t _begin = 0, _end = 0;
  std::size_t _maxFrameSize;
  const std::size_t _initialCapacity;
  std::string _error;
};

}  // namespace kavra
