// Cuts a byte stream into remote-object frames, incrementally and within a size limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kavra {

// Receive into prepare(), commit() what arrived, then take frames with next() until it asks for
// more. The payloads that next() hands out stay valid until the next prepare(), append() or
// release(). Not thread-safe: one per connection.
//
// Memory: the buffer starts at the initial capacity. A frame that outgrows it makes it grow
// once, straight to that frame's size as its header says (no doubling, no zero-filling: the
// bytes are about to be received over), and the buffer keeps that size between frames, so that
// a connection carrying large frames allocates once. A forged length alone cannot make it
// large: it grows only when more than the initial capacity of the frame has arrived. release()
// gives the memory back (the owner calls it once the connection has been idle a while).
class CFrameDecoder {
 public:
  explicit CFrameDecoder(std::size_t maxFrameSize, std::size_t initialCapacity = 4096);

  struct Frame {
    std::uint8_t type = 0;
    std::span<const std::uint8_t> payload;
  };
  enum class EResult { kNeedMore, kFrame, kError };

  // Room for at least `minimum` more bytes, and, once the buffer holds a header, room for the
  // rest of that frame when its bytes have outgrown the initial capacity: one read may take a
  // large frame whole.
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
  // The bytes still missing of the frame whose header has arrived; 0 without one.
  std::size_t missing() const noexcept;
  std::size_t capacity() const noexcept { return _capacity; }
  // When nothing is buffered, gives back the memory above the initial capacity; true when it
  // did. Not while a read into prepare()'s room is in progress.
  bool release();

  void setMaxFrameSize(std::size_t bytes) noexcept { _maxFrameSize = bytes; }
  std::size_t maxFrameSize() const noexcept { return _maxFrameSize; }

 private:
  void reallocate(std::size_t capacity);

  std::unique_ptr<std::uint8_t[]> _buffer;
  std::size_t _capacity;
  std::size_t _begin = 0, _end = 0;
  std::size_t _maxFrameSize;
  const std::size_t _initialCapacity;
  std::string _error;
};

}  // namespace kavra
