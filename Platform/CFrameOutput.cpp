/*
 * Gathers outgoing bytes in one buffer while large texts stay outside it, each recorded with the
 * buffer offset where it belongs. Offsets never fall as long as the buffer shrinks only through
 * truncate() or clear(), so tail changes walk the list from its back and reading merges buffer and
 * texts in one forward pass. The kept bytes are a part of the text bytes, not an addition to them.
 */
#include "Platform/CFrameOutput.h"

#include <algorithm>
#include <utility>

namespace kavra {

std::span<const std::uint8_t> CFrameOutput::Text::view() const {
  const std::string& text = (borrowed ? *borrowed : kept).textValue();
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void CFrameOutput::borrow(const CRemoteValue& text) {
  _texts.push_back(Text{_bytes.size(), &text, CRemoteValue()});
  _textBytes += text.textValue().size();
}

void CFrameOutput::keepSince(std::size_t bytes) {
  for (auto it = _texts.rbegin(); it != _texts.rend() && it->offset >= bytes; ++it) {
    if (!it->borrowed) continue;
    // The owner handed the value over (see keepSince's contract): it is not const there.
    it->kept = std::move(const_cast<CRemoteValue&>(*it->borrowed));
    it->borrowed = nullptr;
    // The text total stays as it is, since borrow() already counted this text.
    _keptBytes += it->kept.textValue().size();
  }
}

void CFrameOutput::truncate(std::size_t bytes) {
  while (!_texts.empty() && _texts.back().offset >= bytes) {
    const std::size_t size = _texts.back().view().size();
    _textBytes -= size;
    if (!_texts.back().borrowed) _keptBytes -= size;
    _texts.pop_back();
  }
  // The minimum keeps resize() from padding with zeros when the offset lies past the end.
  _bytes.resize(std::min(bytes, _bytes.size()));
}

void CFrameOutput::clear() noexcept {
  _bytes.clear();
  _texts.clear();
  _textBytes = _keptBytes = 0;
}

void CFrameOutput::release() noexcept {
  clear();
  std::vector<std::uint8_t>().swap(_bytes);
  std::vector<Text>().swap(_texts);
}

void CFrameOutput::swap(CFrameOutput& other) noexcept {
  _bytes.swap(other._bytes);
  _texts.swap(other._texts);
  std::swap(_textBytes, other._textBytes);
  std::swap(_keptBytes, other._keptBytes);
}

void CFrameOutput::pieces(std::size_t skip,
                          std::vector<std::span<const std::uint8_t>>& pieces) const {
  pieces.clear();
  const auto add = [&](std::span<const std::uint8_t> piece) {
    // Empty pieces drop out here too. With 10 own bytes, a 20000-byte text at offset 4 and a skip
    // of 6, the first 4 bytes are passed over, then follow the text from its byte 2 and the last 6
    // own bytes.
    if (skip >= piece.size()) {
      skip -= piece.size();
      return;
    }
    pieces.push_back(piece.subspan(skip));
    skip = 0;
  };
  const std::span<const std::uint8_t> own(_bytes);
  std::size_t at = 0;
  for (const Text& text : _texts) {
    if (pieces.size() + 2 > kMaxPieces) return;
    add(own.subspan(at, text.offset - at));
    add(text.view());
    at = text.offset;
  }
  add(own.subspan(at));
}

void CFrameOutput::appendTo(std::vector<std::uint8_t>& out, std::size_t skip) const {
  std::vector<std::span<const std::uint8_t>> some;
  out.reserve(out.size() + size() - std::min(skip, size()));
  // One call of pieces() may stop short of the end, so each round resumes at the first byte not
  // yet copied.
  while (skip < size()) {
    pieces(skip, some);
    for (const auto piece : some) {
      out.insert(out.end(), piece.begin(), piece.end());
      skip += piece.size();
    }
  }
}

}  // namespace kavra
