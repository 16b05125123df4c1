// Fuzz target for the remote-object frame decoder and the message decoders behind it: any byte
// stream, cut at any points, must be taken apart or refused without a crash, a hang or a read
// outside its buffers, and a frame that decodes must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "Platform/CFrameDecoder.h"
#include "Platform/CWireFormat.h"

using namespace kavra;

namespace {

void decodeFrame(const CFrameDecoder::Frame& frame) {
  std::string error;
  switch (frame.type) {
    case CWireFormat::kHello: {
      std::uint16_t version = 0;
      CWireFormat::decodeHello(frame.payload, version, error);
      break;
    }
    case CWireFormat::kRequest: {
      CWireFormat::Request request;
      if (CWireFormat::decodeRequest(frame.payload, request, error) && !request.selector.empty()) {
        for (const auto& v : request.values)
          if (!CWireFormat::isSendable(v)) __builtin_trap();  // decoded text is always UTF-8
      }
      break;
    }
    case CWireFormat::kReply: {
      CWireFormat::Reply reply;
      if (CWireFormat::decodeReply(frame.payload, reply, error) &&
          reply.status == CWireFormat::kRaised) {
        // A raised reply re-encodes to exactly the bytes it came from.
        std::vector<std::uint8_t> again;
        CWireFormat::appendRaisedReply(again, reply.callID, reply.exceptionName,
                                       reply.exceptionReason);
        if (again.size() != frame.payload.size() + CWireFormat::kFrameHeaderSize ||
            std::memcmp(again.data() + CWireFormat::kFrameHeaderSize, frame.payload.data(),
                        frame.payload.size()) != 0)
          __builtin_trap();
      }
      break;
    }
    default: break;
  }
}

// A plain byte-at-a-time UTF-8 check, to hold the fast one to.
bool referenceUTF8(const std::uint8_t* s, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    const std::uint8_t c = s[i];
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; }
    else return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (CWireFormat::isUTF8(std::string_view(reinterpret_cast<const char*>(data), size)) !=
      referenceUTF8(data, size))
    __builtin_trap();
  if (size < 2) return 0;
  // The first byte picks the frame limit and the size of the pieces the stream arrives in.
  const std::size_t limit = 64 + std::size_t(data[0]) * 64;
  const std::size_t piece = 1 + (data[1] % 32);
  data += 2;
  size -= 2;
  CFrameDecoder decoder(limit, 16);
  std::size_t peak = 0;
  for (std::size_t at = 0; at < size; at += piece) {
    const std::size_t n = std::min(piece, size - at);
    auto space = decoder.prepare(n);
    std::memcpy(space.data(), data + at, n);
    decoder.commit(n);
    peak = std::max(peak, decoder.buffered());
    CFrameDecoder::Frame frame;
    for (;;) {
      const auto result = decoder.next(frame);
      if (result == CFrameDecoder::EResult::kError) return 0;
      if (result == CFrameDecoder::EResult::kNeedMore) break;
      if (frame.payload.size() + 1 > limit) __builtin_trap();
      decodeFrame(frame);
    }
    // The buffer never runs far ahead of the data that came, whatever the lengths announce.
    if (decoder.capacity() > 2 * peak + 64) __builtin_trap();
  }
  return 0;
}
