// Frames on their way out: their bytes, but for large texts, which are not copied into them and
// go out from where they are in the same vectored write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Platform/CRemoteValue.h"

namespace kavra {

// A text of kOutOfLineText bytes or more is recorded with its place in bytes() instead of being
// copied there: borrowed (its value must stay unchanged until the output is sent or cleared) or
// kept (the output holds the value). One thread at a time.
class CFrameOutput {
 public:
  // Below this, copying a text costs less than writing it as a piece of its own.
  static constexpr std::size_t kOutOfLineText = 16 * 1024;
  // The most pieces one call of pieces() gives (a vectored write takes a bounded number).
  static constexpr std::size_t kMaxPieces = 64;

  // The frames' own bytes; a text recorded by borrow() belongs at the end of them as they are.
  std::vector<std::uint8_t>& bytes() noexcept { return _bytes; }
  const std::vector<std::uint8_t>& bytes() const noexcept { return _bytes; }
  void borrow(const CRemoteValue& text);
  // Takes into the output the values of the texts borrowed since the output held `bytes` bytes
  // of its own, moving from them (the caller owns them, and allows it).
  void keepSince(std::size_t bytes);
  // Drops all from byte `bytes` of its own on (a frame begun there), texts included.
  void truncate(std::size_t bytes);

  // Every byte, the out-of-line texts included.
  std::size_t size() const noexcept { return _bytes.size() + _textBytes; }
  bool empty() const noexcept { return size() == 0; }
  // The memory the output holds: its own buffer and the texts it keeps.
  std::size_t capacity() const noexcept { return _bytes.capacity() + _keptBytes; }
  // Empties it; the buffer keeps its memory, kept texts go.
  void clear() noexcept;
  // Gives back the buffer's memory too.
  void release() noexcept;
  void swap(CFrameOutput& other) noexcept;

  // The bytes from `skip` on, in order, as at most kMaxPieces pieces (fewer than all when
  // there are more); into `pieces`, which it empties first.
  void pieces(std::size_t skip, std::vector<std::span<const std::uint8_t>>& pieces) const;
  // Every byte from `skip` on, copied to the end of `out` (for transports that take one span).
  void appendTo(std::vector<std::uint8_t>& out, std::size_t skip = 0) const;

 private:
  struct Text {
    std::size_t offset;            // in _bytes
    const CRemoteValue* borrowed;  // null once kept
    CRemoteValue kept;
    std::span<const std::uint8_t> view() const;
  };
  std::vector<std::uint8_t> _bytes;
  std::vector<Text> _texts;
  std::size_t _textBytes = 0, _keptBytes = 0;
};

}  // namespace kavra
