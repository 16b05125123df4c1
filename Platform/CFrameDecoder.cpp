#include "Platform/CFrameDecoder.h"

#include <algorithm>
#include <cstring>

#include "Platform/CWireFormat.h"

namespace kavra {

CFrameDecoder::CFrameDecoder(std::size_t maxFrameSize, std::size_t initialCapacity)
    : _buffer(initialCapacity), _maxFrameSize(maxFrameSize), _initialCapacity(initialCapacity) {}

std::span<std::uint8_t> CFrameDecoder::prepare(std::size_t minimum) {
  if (_begin == _end) _begin = _end = 0;
  if (_buffer.size() - _end < minimum && _begin > 0) {
    std::memmove(_buffer.data(), _buffer.data() + _begin, _end - _begin);
    _end -= _begin;
    _begin = 0;
  }
  if (_buffer.size() - _end < minimum) {
    const std::size_t grown = std::max(_end + minimum, std::max<std::size_t>(_buffer.size() * 2, 64));
    _buffer.resize(grown);
  }
  return {_buffer.data() + _end, _buffer.size() - _end};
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
  const std::uint8_t* p = _buffer.data() + _begin;
  std::uint32_t length = 0;
  peekLength(length);
  if (length == 0) {
    _error = "frame of length 0";
    return EResult::kError;
  }
  if (length > _maxFrameSize) {
    _error = "frame of " + std::to_string(length) + " bytes exceeds the limit of " +
             std::to_string(_maxFrameSize);
    return EResult::kError;
  }
  if (available - 4 < length) return EResult::kNeedMore;
  frame.type = p[4];
  frame.payload = {p + CWireFormat::kFrameHeaderSize, length - 1};
  _begin += 4 + length;
  return EResult::kFrame;
}

bool CFrameDecoder::peekLength(std::uint32_t& length) const noexcept {
  if (_end - _begin < 4) return false;
  const std::uint8_t* p = _buffer.data() + _begin;
  length = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
  return true;
}

void CFrameDecoder::shrinkIfIdle() {
  if (_begin != _end || _buffer.size() <= _initialCapacity) return;
  _begin = _end = 0;
  std::vector<std::uint8_t>(_initialCapacity).swap(_buffer);
}

}  // namespace kavra
