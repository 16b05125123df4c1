/*
 * Buffers received bytes and cuts them into frames: a four-byte big-endian length, then that many
 * bytes, of which the first is the type and the rest the payload. Unread bytes lie between _begin
 * and _end; prepare() makes room behind them, committing advances _end, and next() advances
 * _begin. Payloads point into the buffer, so moving or replacing its contents ends their validity.
 */
#include "Platform/CFrameDecoder.h"

#include <algorithm>
#include <cstring>

#include "Platform/CWireFormat.h"

namespace kavra {
namespace {

std::uint32_t lengthAt(const std::uint8_t* p) noexcept {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

}  // namespace

CFrameDecoder::CFrameDecoder(std::size_t maxFrameSize, std::size_t initialCapacity)
    : _buffer(std::make_unique_for_overwrite<std::uint8_t[]>(initialCapacity)),
      _capacity(initialCapacity),
      _maxFrameSize(maxFrameSize),
      _initialCapacity(initialCapacity) {}

std::size_t CFrameDecoder::missing() const noexcept {
  if (_end - _begin < 4 || !_error.empty()) return 0;
  const std::uint32_t length = lengthAt(_buffer.get() + _begin);
  if (length > _maxFrameSize) return 0;  // next() refuses it
  // The length field does not count its own four bytes: with a length of 10000 and 4096 bytes
  // buffered, 10004 - 4096 = 5908 are missing.
  const std::size_t whole = 4 + std::size_t(length);
  return whole > _end - _begin ? whole - (_end - _begin) : 0;
}

// Moves what is buffered to the start of a new buffer of `capacity` bytes, left uninitialised.
void CFrameDecoder::reallocate(std::size_t capacity) {
  // Allocated before a member changes, so a failed allocation leaves the decoder as it was.
  auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  if (_end > _begin) std::memcpy(grown.get(), _buffer.get() + _begin, _end - _begin);
  _end -= _begin;
  _begin = 0;
  _buffer = std::move(grown);
  _capacity = capacity;
}

std::span<std::uint8_t> CFrameDecoder::prepare(std::size_t minimum) {
  if (_begin == _end) _begin = _end = 0;
  const std::size_t held = _end - _begin;
  // Once more than the initial capacity of a frame has come, the rest of it is wanted whole.
  std::size_t wanted = minimum;
  const std::size_t rest = missing();
  const bool sized = rest > 0 && held >= _initialCapacity;
  if (sized) wanted = std::max(wanted, rest);
  // Cheapest way first: the room behind the data, then the same buffer with the data moved to its
  // front, then a new buffer. With 4096 bytes held of a 10004-byte frame, wanted is 5908 and the
  // new buffer gets exactly 10004.
  if (_capacity - _end >= wanted) return {_buffer.get() + _end, _capacity - _end};
  if (_capacity - held >= wanted) {
    std::memmove(_buffer.get(), _buffer.get() + _begin, held);
    _begin = 0;
    _end = held;
  } else {
    // Sized by the header: exactly the frame. Otherwise with the data received, never ahead of
    // it by more than a doubling.
    reallocate(sized ? held + wanted
                     : std::max(held + minimum, std::max<std::size_t>(_capacity * 2, 64)));
  }
  return {_buffer.get() + _end, _capacity - _end};
}

void CFrameDecoder::append(const std::uint8_t* data, std::size_t count) {
  auto space = prepare(count);
  std::memcpy(space.data(), data, count);
  commit(count);
}

CFrameDecoder::EResult CFrameDecoder::next(Frame& frame) {
  if (!_error.empty()) return EResult::kError;
  const std::size_t available = _end - _begin;
  if (available < 4) return EResult::kNeedMore;
  const std::uint8_t* p = _buffer.get() + _begin;
  const std::uint32_t length = lengthAt(p);
  if (length == 0) {
    _error = "frame of length 0";
    return EResult::kError;
  }
  if (length > _maxFrameSize) {
    _error = "frame of " + std::to_string(length) + " bytes exceeds the limit of " +
             std::to_string(_maxFrameSize);
    return EResult::kError;
  }
  // Nothing is consumed here, so the next call reads the same header again.
  if (available - 4 < length) return EResult::kNeedMore;
  frame.type = p[4];
  frame.payload = {p + CWireFormat::kFrameHeaderSize, length - 1};
  // A length of 6 gives 5 payload bytes and consumes 10.
  _begin += 4 + length;
  return EResult::kFrame;
}

// Reports the raw field, even a length that next() would refuse.
bool CFrameDecoder::peekLength(std::uint32_t& length) const noexcept {
  if (_end - _begin < 4) return false;
  length = lengthAt(_buffer.get() + _begin);
  return true;
}

bool CFrameDecoder::release() {
  // Unread bytes would be lost, since nothing is copied into the smaller buffer.
  if (_begin != _end || _capacity <= _initialCapacity) return false;
  _begin = _end = 0;
  _buffer = std::make_unique_for_overwrite<std::uint8_t[]>(_initialCapacity);
  _capacity = _initialCapacity;
  return true;
}

}  // namespace kavra
