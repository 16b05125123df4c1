// Fuzz target for the remote-object frame decoder and the message decoders behind it: any byte
// stream, cut at any points, must be taken apart or refused without a crash, a hang or a read
// outside its buffers, and a frame that decodes must encode back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "Ostrix/CString.h"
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
        for (const auto& v : request.values)  // decoded text is always UTF-8
          if (v.type() == ERemoteType::kText && !ostrix::CString::isValidUTF8(v.textValue()))
            __builtin_trap();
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The fast UTF-8 check (runs of ASCII a block at a time) against the plain byte walk.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (CWireFormat::isUTF8(text) != ostrix::CString::isValidUTF8(text)) __builtin_trap();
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
    // The buffer never runs far ahead of the data that came, whatever the lengths announce: a
    // doubling, or the rest of a frame within the limit once that frame filled the first room.
    if (decoder.capacity() > std::max(2 * peak + 64, peak + limit + 4)) __builtin_trap();
  }
  return 0;
}
