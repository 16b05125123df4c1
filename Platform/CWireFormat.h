// The remote-object wire format (docs/protocol.md): frames, the hello, requests and replies.
// Encoding and decoding only; no transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CRemoteProtocol.h"
#include "Platform/CRemoteValue.h"

namespace kavra {

class CFrameOutput;

class CWireFormat {
 public:
  // Frame: length (u32, big-endian, counts the type byte and the payload), type (u8), payload.
  static constexpr std::size_t kFrameHeaderSize = 5;
  enum EFrameType : std::uint8_t { kHello = 1, kRequest = 2, kReply = 3 };
  // Hello payload: magic "KVRO", version (u16), flags (u16, 0).
  static constexpr std::uint8_t kMagic[4] = {'K', 'V', 'R', 'O'};
  static constexpr std::uint16_t kVersion = 1;
  static constexpr std::size_t kHelloPayloadSize = 8;
  // Value tags.
  enum EValueTag : std::uint8_t { kNullText = 0, kText = 1, kBool = 2, kInt32 = 3, kInt64 = 4 };
  // Reply status.
  enum EReplyStatus : std::uint8_t { kReturned = 0, kRaised = 1 };

  // A decoded request; views point into the frame's payload.
  struct Request {
    std::uint32_t callID = 0;
    std::string_view selector;
    std::vector<CRemoteValue> values;  // the kIn and kInOut values, in argument order
  };
  // A decoded reply.
  struct Reply {
    std::uint32_t callID = 0;
    EReplyStatus status = kReturned;
    CRemoteValue result;
    std::vector<CRemoteValue> values;  // the kOut and kInOut values, in argument order
    std::string exceptionName, exceptionReason;
  };

  // Appenders: each adds one whole frame to `out`.
  static void appendHello(std::vector<std::uint8_t>& out, std::uint16_t version = kVersion);
  // The values sent are the kIn and kInOut positions of `arguments` under `method`.
  static void appendRequest(std::vector<std::uint8_t>& out, std::uint32_t callID,
                            const CRemoteMethod& method, const CRemoteArguments& arguments);
  // The values returned are the kOut and kInOut positions of `arguments` under `method`.
  static void appendReply(std::vector<std::uint8_t>& out, std::uint32_t callID,
                          const CRemoteValue& result, const CRemoteMethod& method,
                          const CRemoteArguments& arguments);
  // The same into frames whose large texts stay out of line (CFrameOutput): a request's are
  // borrowed from `arguments`, which must stay unchanged until it is sent; a reply's are taken,
  // moved from `result` and `arguments` into `out`.
  static void appendRequest(CFrameOutput& out, std::uint32_t callID, const CRemoteMethod& method,
                            const CRemoteArguments& arguments);
  static void appendReplyTakingTexts(CFrameOutput& out, std::uint32_t callID,
                                     CRemoteValue& result, const CRemoteMethod& method,
                                     CRemoteArguments& arguments);
  static void appendRaisedReply(std::vector<std::uint8_t>& out, std::uint32_t callID,
                                std::string_view name, std::string_view reason);

  // Decoders of one frame's payload. False for a malformed payload, with `error` saying why:
  // a truncated field, an unknown tag, a bool other than 0 or 1, text that is not UTF-8,
  // bytes left over.
  static bool decodeHello(std::span<const std::uint8_t> payload, std::uint16_t& version,
                          std::string& error);
  static bool decodeRequest(std::span<const std::uint8_t> payload, Request& request,
                            std::string& error);
  static bool decodeReply(std::span<const std::uint8_t> payload, Reply& reply, std::string& error);

  // Whether `value` may stand for an argument declared as `type`.
  static bool matches(const CRemoteValue& value, ERemoteType type) noexcept {
    return value.type() == type;
  }
  // Whether `text` is well-formed UTF-8 (as ostrix::CString::isValidUTF8 says, faster over
  // runs of ASCII).
  static bool isUTF8(std::string_view text) noexcept;
  // `text` with every byte that does not belong to a UTF-8 character replaced by '?'.
  static std::string validUTF8(std::string_view text);
  // Decoders: the text value of `bytes` received, copied and checked as UTF-8; false (and
  // `out` untouched) when they are not UTF-8. A large text is copied and checked in one pass.
  static bool decodeText(std::string_view bytes, CRemoteValue& out);

 private:
  template <class Output>
  static void writeRequest(Output& out, std::uint32_t callID, const CRemoteMethod& method,
                           const CRemoteArguments& arguments);
  template <class Output>
  static void writeReply(Output& out, std::uint32_t callID, const CRemoteValue& result,
                         const CRemoteMethod& method, const CRemoteArguments& arguments);
};

}  // namespace kavra
