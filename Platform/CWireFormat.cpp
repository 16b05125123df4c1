#include "Platform/CWireFormat.h"

#include <cstring>

namespace kavra {
namespace {

// Appends big-endian fields to a frame under construction.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : _out(out), _start(out.size()) {}
  void beginFrame(std::uint8_t type) {
    u32(0);  // patched by endFrame
    u8(type);
  }
  void endFrame() {
    const std::uint32_t length = std::uint32_t(_out.size() - _start - 4);
    _out[_start] = std::uint8_t(length >> 24);
    _out[_start + 1] = std::uint8_t(length >> 16);
    _out[_start + 2] = std::uint8_t(length >> 8);
    _out[_start + 3] = std::uint8_t(length);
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
          bytes(v.textValue());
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
        std::string_view text = utf8(u32());
        out = CRemoteValue::text(std::string(text));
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
  w.bytes(std::string_view(reinterpret_cast<const char*>(kMagic), 4));
  w.u16(version);
  w.u16(0);
  w.endFrame();
}

void CWireFormat::appendRequest(std::vector<std::uint8_t>& out, std::uint32_t callID,
                                const CRemoteMethod& method, const CRemoteArguments& arguments) {
  Writer w(out);
  w.beginFrame(kRequest);
  w.u32(callID);
  w.u16(std::uint16_t(method.selector().size()));
  w.bytes(method.selector());
  appendSelected(w, method, arguments, method.sentCount(),
                 [](ERemoteDirection d) { return d != ERemoteDirection::kOut; });
  w.endFrame();
}

void CWireFormat::appendReply(std::vector<std::uint8_t>& out, std::uint32_t callID,
                              const CRemoteValue& result, const CRemoteMethod& method,
                              const CRemoteArguments& arguments) {
  Writer w(out);
  w.beginFrame(kReply);
  w.u32(callID);
  w.u8(kReturned);
  w.value(result);
  appendSelected(w, method, arguments, method.returnedCount(),
                 [](ERemoteDirection d) { return d != ERemoteDirection::kIn; });
  w.endFrame();
}

void CWireFormat::appendRaisedReply(std::vector<std::uint8_t>& out, std::uint32_t callID,
                                    std::string_view name, std::string_view reason) {
  // Exception texts come from anywhere; the peer rejects what is not UTF-8, so mend it here.
  std::string mendedName, mendedReason;
  if (!isUTF8(name)) name = mendedName = validUTF8(name);
  if (!isUTF8(reason)) reason = mendedReason = validUTF8(reason);
  if (name.size() > 0xFFFF) name = name.substr(0, 0xFFFF);
  Writer w(out);
  w.beginFrame(kReply);
  w.u32(callID);
  w.u8(kRaised);
  w.u16(std::uint16_t(name.size()));
  w.bytes(name);
  w.u32(std::uint32_t(reason.size()));
  w.bytes(reason);
  w.endFrame();
}

bool CWireFormat::decodeHello(std::span<const std::uint8_t> payload, std::uint16_t& version,
                              std::string& error) {
  Reader r(payload, error);
  std::string_view magic = r.bytes(4);
  if (r.ok() && std::memcmp(magic.data(), kMagic, 4) != 0) return r.fail("wrong magic");
  version = r.u16();
  r.u16();  // flags: none defined; ignored so that later versions may add some
  return r.finish();
}

bool CWireFormat::decodeRequest(std::span<const std::uint8_t> payload, Request& request,
                                std::string& error) {
  Reader r(payload, error);
  request.callID = r.u32();
  const std::uint16_t length = r.u16();
  if (r.ok() && (length == 0 || length > CRemoteProtocol::kMaxSelectorLength))
    return r.fail("selector length out of range");
  request.selector = r.utf8(length);
  return r.values(request.values) && r.finish();
}

bool CWireFormat::decodeReply(std::span<const std::uint8_t> payload, Reply& reply,
                              std::string& error) {
  Reader r(payload, error);
  reply.callID = r.u32();
  const std::uint8_t status = r.u8();
  if (!r.ok()) return false;
  if (status == kReturned) {
    reply.status = kReturned;
    return r.value(reply.result) && r.values(reply.values) && r.finish();
  }
  if (status != kRaised) return r.fail("unknown reply status");
  reply.status = kRaised;
  reply.exceptionName = std::string(r.utf8(r.u16()));
  reply.exceptionReason = std::string(r.utf8(r.u32()));
  return r.finish();
}

std::string CWireFormat::validUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    while (length <= 4 && i + length <= text.size() && !isUTF8(text.substr(i, length))) ++length;
    if (length <= 4 && i + length <= text.size()) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out.push_back('?');
      ++i;
    }
  }
  return out;
}

bool CWireFormat::isUTF8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs, 64 then 8 bytes at a time (the compiler vectorises the inner loop): most
    // texts are mostly ASCII.
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (n - i >= 64) {
      unsigned char any = 0;
      for (std::size_t k = 0; k < 64; ++k) any |= s[i + k];
      if (any & 0x80) break;
      i += 64;
    }
    while (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & kHigh) break;
      i += 8;
    }
    if (i == n) break;
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; }
    else return false;
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace kavra
