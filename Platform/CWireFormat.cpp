#include "Platform/CWireFormat.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "Ostrix/CString.h"
#include "Platform/CFrameOutput.h"

namespace kavra {
namespace {

// Appends big-endian fields to a frame under construction.
// With a CFrameOutput, large texts are recorded there instead of copied.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : _out(out), _start(out.size()) {}
  explicit Writer(CFrameOutput& out) : _out(out.bytes()), _start(_out.size()), _frames(&out) {}
  void beginFrame(std::uint8_t type) {
    u32(0);  // patched by endFrame
    u8(type);
  }
  void endFrame() {
    const std::uint32_t length = std::uint32_t(_out.size() - _start - 4 + _outOfLine);
    _out[_start] = std::uint8_t(length >> 24);
    _out[_start + 1] = std::uint8_t(length >> 16);
    _out[_start + 2] = std::uint8_t(length >> 8);
    _out[_start + 3] = std::uint8_t(length);
  }
  // Room for `bytes` more, so that a frame of large texts is written without regrowth.
  // Geometric, so that replies appended one after another do not reallocate each time.
  void reserve(std::size_t bytes) {
    if (_out.capacity() - _out.size() < bytes)
      _out.reserve(std::max(_out.size() + bytes, 2 * _out.capacity()));
  }
  bool outOfLine(const CRemoteValue& v) const {
    return _frames && !v.isNullText() && v.textValue().size() >= CFrameOutput::kOutOfLineText;
  }
  // What the value takes in this writer's own bytes.
  std::size_t sizeOf(const CRemoteValue& v) const {
    switch (v.type()) {
      case ERemoteType::kText:
        return v.isNullText() ? 1 : 5 + (outOfLine(v) ? 0 : v.textValue().size());
      case ERemoteType::kBool: return 2;
      case ERemoteType::kInt32: return 5;
      case ERemoteType::kInt64: return 9;
    }
    return 9;
  }
  void u8(std::uint8_t v) { _out.push_back(v); }
  void u16(std::uint16_t v) {
    const std::uint8_t b[2] = {std::uint8_t(v >> 8), std::uint8_t(v)};
    _out.insert(_out.end(), b, b + 2);
  }
  void u32(std::uint32_t v) {
    const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                               std::uint8_t(v)};
    _out.insert(_out.end(), b, b + 4);
  }
  void u64(std::uint64_t v) {
    u32(std::uint32_t(v >> 32));
    u32(std::uint32_t(v));
  }
  void bytes(std::string_view s) {
    // Byte pointers, so that the insertion is one memmove (char pointers convert per byte).
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    _out.insert(_out.end(), p, p + s.size());
  }
  void value(const CRemoteValue& v) {
    switch (v.type()) {
      case ERemoteType::kText:
        if (v.isNullText()) {
          u8(CWireFormat::kNullText);
        } else {
          u8(CWireFormat::kText);
          u32(std::uint32_t(v.textValue().size()));
          if (outOfLine(v)) {
            _frames->borrow(v);
            _outOfLine += v.textValue().size();
          } else {
            bytes(v.textValue());
          }
        }
        break;
      case ERemoteType::kBool:
        u8(CWireFormat::kBool);
        u8(v.boolValue() ? 1 : 0);
        break;
      case ERemoteType::kInt32:
        u8(CWireFormat::kInt32);
        u32(std::uint32_t(v.int32Value()));
        break;
      case ERemoteType::kInt64:
        u8(CWireFormat::kInt64);
        u64(std::uint64_t(v.int64Value()));
        break;
    }
  }

 private:
  std::vector<std::uint8_t>& _out;
  const std::size_t _start;
  CFrameOutput* const _frames = nullptr;
  std::size_t _outOfLine = 0;  // bytes of this frame's texts recorded in _frames
};

// Reads big-endian fields; the first shortfall or bad field makes it fail for good.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> data, std::string& error) : _data(data), _error(error) {}
  bool ok() const { return _ok; }
  bool fail(const char* why) {
    if (_ok) _error = why;
    _ok = false;
    return false;
  }
  bool finish() { return _ok && (_pos == _data.size() || fail("bytes left over after the message")); }
  bool need(std::size_t n) { return _ok && (_data.size() - _pos >= n || fail("message cut short")); }
  std::uint8_t u8() { return need(1) ? _data[_pos++] : 0; }
  std::uint16_t u16() {
    if (!need(2)) return 0;
    std::uint16_t v = std::uint16_t((_data[_pos] << 8) | _data[_pos + 1]);
    _pos += 2;
    return v;
  }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    std::uint32_t v = (std::uint32_t(_data[_pos]) << 24) | (std::uint32_t(_data[_pos + 1]) << 16) |
                      (std::uint32_t(_data[_pos + 2]) << 8) | std::uint32_t(_data[_pos + 3]);
    _pos += 4;
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  std::string_view bytes(std::size_t n) {
    if (!need(n)) return {};
    std::string_view v(reinterpret_cast<const char*>(_data.data() + _pos), n);
    _pos += n;
    return v;
  }
  std::string_view utf8(std::size_t n) {
    std::string_view v = bytes(n);
    if (_ok && !CWireFormat::isUTF8(v)) fail("text that is not UTF-8");
    return v;
  }
  bool value(CRemoteValue& out) {
    switch (u8()) {
      case CWireFormat::kNullText: out = CRemoteValue::nullText(); break;
      case CWireFormat::kText: {
        const std::string_view text = bytes(u32());
        if (_ok && !CWireFormat::decodeText(text, out)) return fail("text that is not UTF-8");
        break;
      }
      case CWireFormat::kBool: {
        std::uint8_t b = u8();
        if (b > 1) return fail("bool value other than 0 or 1");
        out = CRemoteValue::boolean(b == 1);
        break;
      }
      case CWireFormat::kInt32: out = CRemoteValue::int32(std::int32_t(u32())); break;
      case CWireFormat::kInt64: out = CRemoteValue::int64(std::int64_t(u64())); break;
      default: return _ok && fail("unknown value tag");
    }
    return _ok;
  }
  bool values(std::vector<CRemoteValue>& out) {
    const std::uint16_t count = u16();
    // Each value takes at least its tag byte: a count beyond the bytes left is malformed, and
    // checking first keeps a forged count from reserving memory.
    if (!need(count)) return false;
    out.resize(count);
    for (auto& v : out)
      if (!value(v)) return false;
    return true;
  }

 private:
  std::span<const std::uint8_t> _data;
  std::string& _error;
  std::size_t _pos = 0;
  bool _ok = true;
};

template <class Pick>
std::size_t selectedSize(const Writer& w, const CRemoteMethod& method,
                         const CRemoteArguments& arguments, Pick pick) {
  std::size_t size = 2;
  const auto& declared = method.arguments();
  for (std::size_t i = 0; i < declared.size() && i < arguments.size(); ++i)
    if (pick(declared[i].direction)) size += w.sizeOf(arguments[i]);
  return size;
}

bool sent(ERemoteDirection d) { return d != ERemoteDirection::kOut; }
bool returned(ERemoteDirection d) { return d != ERemoteDirection::kIn; }

// The count goes out before the values and is not derived from the loop, so it must equal the
// number of arguments that are picked and present. Otherwise the peer's Reader runs short or finds
// bytes left over.
template <class Pick>
void appendSelected(Writer& w, const CRemoteMethod& method, const CRemoteArguments& arguments,
                    std::size_t count, Pick pick) {
  w.u16(std::uint16_t(count));
  const auto& declared = method.arguments();
  for (std::size_t i = 0; i < declared.size() && i < arguments.size(); ++i)
    if (pick(declared[i].direction)) w.value(arguments[i]);
}

}  // namespace

void CWireFormat::appendHello(std::vector<std::uint8_t>& out, std::uint16_t version) {
  Writer w(out);
  w.beginFrame(kHello);
  // The explicit length is needed because the magic is handled as four raw bytes, not as a
  // terminated string.
  w.bytes(std::string_view(reinterpret_cast<const char*>(kMagic), 4));
  w.u16(version);
  w.u16(0);
  w.endFrame();
}

template <class Output>
void CWireFormat::writeRequest(Output& out, std::uint32_t callID, const CRemoteMethod& method,
                               const CRemoteArguments& arguments) {
  Writer w(out);
  w.reserve(kFrameHeaderSize + 6 + method.selector().size() +
            selectedSize(w, method, arguments, sent));
  w.beginFrame(kRequest);
  w.u32(callID);
  w.u16(std::uint16_t(method.selector().size()));
  w.bytes(method.selector());
  appendSelected(w, method, arguments, method.sentCount(), sent);
  w.endFrame();
}

template <class Output>
void CWireFormat::writeReply(Output& out, std::uint32_t callID, const CRemoteValue& result,
                             const CRemoteMethod& method, const CRemoteArguments& arguments) {
  Writer w(out);
  w.reserve(kFrameHeaderSize + 5 + w.sizeOf(result) +
            selectedSize(w, method, arguments, returned));
  w.beginFrame(kReply);
  w.u32(callID);
  w.u8(kReturned);
  w.value(result);
  appendSelected(w, method, arguments, method.returnedCount(), returned);
  w.endFrame();
}

void CWireFormat::appendRequest(std::vector<std::uint8_t>& out, std::uint32_t callID,
                                const CRemoteMethod& method, const CRemoteArguments& arguments) {
  writeRequest(out, callID, method, arguments);
}

void CWireFormat::appendRequest(CFrameOutput& out, std::uint32_t callID,
                                const CRemoteMethod& method, const CRemoteArguments& arguments) {
  writeRequest(out, callID, method, arguments);
}

void CWireFormat::appendReply(std::vector<std::uint8_t>& out, std::uint32_t callID,
                              const CRemoteValue& result, const CRemoteMethod& method,
                              const CRemoteArguments& arguments) {
  writeReply(out, callID, result, method, arguments);
}

void CWireFormat::appendReplyTakingTexts(CFrameOutput& out, std::uint32_t callID,
                                         CRemoteValue& result, const CRemoteMethod& method,
                                         CRemoteArguments& arguments) {
  const std::size_t start = out.bytes().size();
  writeReply(out, callID, result, method, arguments);
  out.keepSince(start);
}

void CWireFormat::appendRaisedReply(std::vector<std::uint8_t>& out, std::uint32_t callID,
                                    std::string_view name, std::string_view reason) {
  // Exception texts come from anywhere; the peer rejects what is not UTF-8, so mend it here.
  std::string mendedName, mendedReason;
  // The mended string is declared outside the if, because the view must still point at living
  // bytes when the frame is written. Mending comes before the cut below, which relies on
  // well-formed text.
  if (!isUTF8(name)) name = mendedName = validUTF8(name);
  if (!isUTF8(reason)) reason = mendedReason = validUTF8(reason);
  if (name.size() > 0xFFFF) {
    // The name's length field has 16 bits. If a three-byte character fills bytes 65,534 to 65,536,
    // byte 65,535 is a continuation byte; the loop steps back to 65,534, the lead byte, and the
    // whole character is dropped.
    std::size_t cut = 0xFFFF;  // back to the start of a character, so the rest stays UTF-8
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  Writer w(out);
  w.beginFrame(kReply);
  w.u32(callID);
  w.u8(kRaised);
  w.u16(std::uint16_t(name.size()));
  w.bytes(name);
  // The reason has a 32-bit length, so unlike the name it is not cut to 65,535 bytes.
  w.u32(std::uint32_t(reason.size()));
  w.bytes(reason);
  w.endFrame();
}

bool CWireFormat::decodeHello(std::span<const std::uint8_t> payload, std::uint16_t& version,
                              std::string& error) {
  Reader r(payload, error);
  std::string_view magic = r.bytes(4);
  // The ok() test must come first: a message that is too short yields an empty view, and memcmp
  // would read four bytes from it.
  if (r.ok() && std::memcmp(magic.data(), kMagic, 4) != 0) return r.fail("wrong magic");
  // Handed out without judgement; whether the version is acceptable is for the caller to decide.
  // It counts only when the function returns true.
  version = r.u16();
  r.u16();  // flags: none defined; ignored so that later versions may add some
  return r.finish();
}

bool CWireFormat::decodeRequest(std::span<const std::uint8_t> payload, Request& request,
                                std::string& error) {
  Reader r(payload, error);
  request.callID = r.u32();
  const std::uint16_t length = r.u16();
  // Checked before the selector is read, so an empty or overlong one is reported as such and not
  // as a message cut short.
  if (r.ok() && (length == 0 || length > CRemoteProtocol::kMaxSelectorLength))
    return r.fail("selector length out of range");
  request.selector = r.utf8(length);
  // Decodes the values by their tags alone. Whether they suit the method's declared arguments is
  // not checked here.
  return r.values(request.values) && r.finish();
}

bool CWireFormat::decodeReply(std::span<const std::uint8_t> payload, Reply& reply,
                              std::string& error) {
  Reader r(payload, error);
  reply.callID = r.u32();
  const std::uint8_t status = r.u8();
  // Needed before the status is compared, as a failed read returns 0, which must not be taken for
  // a status from the peer.
  if (!r.ok()) return false;
  if (status == kReturned) {
    reply.status = kReturned;
    return r.value(reply.result) && r.values(reply.values) && r.finish();
  }
  if (status != kRaised) return r.fail("unknown reply status");
  reply.status = kRaised;
  // A 16-bit length for the name and a 32-bit one for the reason, as appendRaisedReply() writes
  // them. If the name fails, the reason comes out empty and finish() returns false.
  reply.exceptionName = std::string(r.utf8(r.u16()));
  reply.exceptionReason = std::string(r.utf8(r.u32()));
  return r.finish();
}

// Replaces every byte that starts no well-formed sequence with a question mark and goes on at the
// next byte. The size stays the same, which makes the reservation exact: 'a', 0xFF, 'b' becomes
// "a?b".
std::string CWireFormat::validUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = ostrix::CString::validSequenceLength(text, i);
    if (length == 0) {
      out.push_back('?');
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

namespace {

// The length of the run of ASCII bytes at the start of [s, s + n): 64 and 16 bytes at a time
// with SSE2 (part of every x86-64 processor), 8 at a time elsewhere. Most texts are mostly
// ASCII, and a call's texts are checked on each side they reach.
std::size_t asciiPrefix(const unsigned char* s, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  // The unaligned load is needed, as a text, or the rest of one, can start at any address.
  const auto load = [s](std::size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
  };
  for (; n - i >= 64; i += 64) {
    // A byte outside ASCII has its top bit set, and the OR keeps that bit from any of the four
    // blocks. This tells that one exists but not where, so the 16-byte loop takes over to find it.
    const __m128i any = _mm_or_si128(_mm_or_si128(load(i), load(i + 16)),
                                     _mm_or_si128(load(i + 32), load(i + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; n - i >= 16; i += 16) {
    const int high = _mm_movemask_epi8(load(i));
    // The mask holds one bit per byte, the lowest for the first. A mask of 0x0008 has three
    // trailing zeros, so three ASCII bytes come before.
    if (high != 0) return i + std::size_t(__builtin_ctz(unsigned(high)));
  }
#endif
  // Counting trailing zeros finds the first byte in memory only on little-endian machines; others
  // use the byte loop at the end.
  if constexpr (std::endian::native == std::endian::little) {
    for (; n - i >= 8; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      word &= 0x8080808080808080ULL;
      // If byte 2 is the first outside ASCII, the lowest bit left is 23, and 23 / 8 = 2.
      if (word != 0) return i + std::size_t(__builtin_ctzll(word)) / 8;
    }
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

}  // namespace

namespace {

template <std::size_t kWidth>
struct SVector;  // the compiler's vector type of that many bytes, in 64-bit lanes
template <>
struct SVector<16> {
  typedef std::uint64_t Type __attribute__((vector_size(16)));
};
template <>
struct SVector<32> {
  typedef std::uint64_t Type __attribute__((vector_size(32)));
};

// Copies `n` bytes and tells whether all are ASCII, in one pass: loads of `kWidth` bytes, four
// a round, and stores aligned to the destination. Not memcpy, whose block copy instruction (rep
// movsb) on some processors slows down many times over when the destination lies a few bytes
// ahead of the source within a page (measured here: 22 µs instead of 1.4 µs for 64 KiB, for a
// quarter of all placements). Inlined into each caller, which gives the instruction set.
template <std::size_t kWidth>
[[gnu::always_inline]] inline bool copyASCIIBy(char* to, const char* from,
                                               std::size_t n) noexcept {
  using Vector = typename SVector<kWidth>::Type;
  std::size_t i = 0;
  bool ascii = true;
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(to) & (kWidth - 1);
  const std::size_t head = std::min(n, (kWidth - misalignment) & (kWidth - 1));
  for (; i < head; ++i) ascii &= static_cast<unsigned char>(to[i] = from[i]) < 0x80;
  Vector any{};
  for (; n - i >= 4 * kWidth; i += 4 * kWidth) {
    Vector a, b, c, e;  // unaligned loads, aligned stores
    std::memcpy(&a, from + i, kWidth);
    std::memcpy(&b, from + i + kWidth, kWidth);
    std::memcpy(&c, from + i + 2 * kWidth, kWidth);
    std::memcpy(&e, from + i + 3 * kWidth, kWidth);
    std::memcpy(to + i, &a, kWidth);
    std::memcpy(to + i + kWidth, &b, kWidth);
    std::memcpy(to + i + 2 * kWidth, &c, kWidth);
    std::memcpy(to + i + 3 * kWidth, &e, kWidth);
    any |= (a | b) | (c | e);
  }
  std::uint64_t high = 0;
  for (std::size_t lane = 0; lane < kWidth / 8; ++lane) high |= any[lane];
  ascii &= (high & 0x8080808080808080ULL) == 0;
  std::memcpy(to + i, from + i, n - i);  // under four vectors
  const auto* tail = reinterpret_cast<const unsigned char*>(to + i);
  return ascii && asciiPrefix(tail, n - i) == n - i;
}

#if defined(__x86_64__)
// With AVX2, where the processor has it: stores of 32 bytes, where a processor that stores one
// vector per cycle is bound by the stores (64 KiB from a source not aligned with the
// destination: 0.60 µs against 0.94 µs with SSE2's 16 bytes on the development machine).
[[gnu::target("avx2")]] bool copyASCII32(char* to, const char* from, std::size_t n) noexcept {
  return copyASCIIBy<32>(to, from, n);
}
#endif

bool copyASCII(char* to, const char* from, std::size_t n) noexcept {
#if defined(__x86_64__)
  static const bool wide = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  if (wide) return copyASCII32(to, from, n);
#endif
  return copyASCIIBy<16>(to, from, n);
}

// Below this a text is copied by memcpy and checked afterwards.
constexpr std::size_t kCopiedInOnePass = 4096;

}  // namespace

bool CWireFormat::decodeText(std::string_view bytes, CRemoteValue& out) {
  if (bytes.size() < kCopiedInOnePass) {
    // Checked as a value, so that the value remembers it (see CRemoteValue::isSendable).
    CRemoteValue text = CRemoteValue::text(std::string(bytes));
    if (!text.isSendable()) return false;
    out = std::move(text);
    return true;
  }
  std::string text(bytes.size(), '\0');
  if (!copyASCII(text.data(), bytes.data(), bytes.size()) && !isUTF8(text)) return false;
  out = CRemoteValue::checkedText(std::move(text));
  return true;
}

// Alternates between skipping ASCII runs and checking one longer sequence. Empty text is valid and
// its pointer is never read. validUTF8() uses the same sequence check, so what it returns passes
// here.
bool CWireFormat::isUTF8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    i += asciiPrefix(s + i, text.size() - i);
    // Needed before the sequence check, which must have a byte to look at.
    if (i == text.size()) break;
    // One sequence of two to four bytes, by the base library's rules of well-formed UTF-8.
    const std::size_t length = ostrix::CString::validSequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace kavra
