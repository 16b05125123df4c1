/*
 * Holds text as UTF-8 bytes while its callers count in UTF-16 units, and translates between the
 * two. The constructors that take text run measure, which caches the UTF-16 length and whether
 * bytes and units coincide; byteOffset, characterAt and find take a direct path when they do and
 * walk the sequences when they don't. Methods that seem to edit a text build a new CString, so the
 * cached values stay true. The formatter gathers its output in a std::string and wraps it at the
 * end.
 */
#include "Ostrix/CString.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ostrix {
namespace {

// Length in bytes of the UTF-8 sequence that starts with `lead`; 1 for a stray byte.
std::size_t sequenceLength(unsigned char lead) noexcept {
  // 0xC3 & 0xE0 is 0xC0, so 0xC3 announces 2 bytes. Continuation bytes (0x80 to 0xBF) and bytes
  // from 0xF8 up match no mask and count as 1.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// UTF-16 units of the sequence (a 4-byte sequence is a surrogate pair).
long unitsOf(std::size_t sequence) noexcept { return sequence == 4 ? 2 : 1; }

// Decodes the code point at `i`; malformed bytes decode as themselves.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t n) noexcept {
  unsigned char lead = static_cast<unsigned char>(s[i]);
  if (n == 1 || i + n > s.size()) return lead;
  // The mask keeps the payload bits of the lead byte, and each later byte adds six. For E2 82 AC,
  // n is 3: 0xE2 & 0x0F is 2, then 0x82, then 0x20AC. Continuation marks are not checked here;
  // validSequenceLength does that before it calls.
  char32_t cp = lead & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string encodeForXML(const std::string& in) {
  static const char* const digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    // '%' itself is encoded ("%25"), otherwise decoding could not tell a literal "%41" from an
    // encoded byte. Bytes from 0x80 up pass unchanged, so UTF-8 sequences stay intact.
    if (c == '%' || c < 0x20 || c == 0x7F) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string decodeFromXML(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    int hi, lo;
    // Both digits must lie inside the text and be hex, or the '%' is copied as it stands. "%41"
    // gives 4 * 16 + 1 = 65, 'A'; the output is not scanned again, so "%2541" gives "%41".
    if (in[i] == '%' && i + 2 < in.size() && (hi = hexValue(in[i + 1])) >= 0 &&
        (lo = hexValue(in[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Appends one printf conversion of `value`, however long its text turns out.
template <class T>
void appendOne(std::string& out, const char* directive, T value) {
  char small[128];
  int n = std::snprintf(small, sizeof small, directive, value);
  if (n <= 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
    return;
  }
  // The first call returned the full length n although it cut the text at the buffer. The second
  // call needs n + 1 bytes for the closing NUL, which the last resize drops again.
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n) + 1);
  std::snprintf(out.data() + at, static_cast<std::size_t>(n) + 1, directive, value);
  out.resize(at + static_cast<std::size_t>(n));
}

// Formats one printf conversion (without "%@") into `out`.
void appendFormatted(std::string& out, const char* directive, va_list* args, char conversion,
                     int longs, bool sizeT, bool longDouble) {
  // The type read by va_arg must match what the caller passed, or this and later arguments are
  // misread; char and short arrive as int, float as double. The list comes by pointer so that the
  // caller goes on after the argument taken here.
  switch (conversion) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c':
      if (sizeT) appendOne(out, directive, va_arg(*args, std::size_t));
      else if (longs >= 2) appendOne(out, directive, va_arg(*args, long long));
      else if (longs == 1) appendOne(out, directive, va_arg(*args, long));
      else appendOne(out, directive, va_arg(*args, int));
      return;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
      if (longDouble) appendOne(out, directive, va_arg(*args, long double));
      else appendOne(out, directive, va_arg(*args, double));
      return;
    case 'p': appendOne(out, directive, va_arg(*args, void*)); return;
    case 's': {
      const char* s = va_arg(*args, const char*);
      appendOne(out, directive, s ? s : "(null)");
      return;
    }
    // An unsupported conversion is copied as text and takes no value from the list.
    default: out += directive; return;
  }
}

}  // namespace

CString::CString(const char* utf8) : _utf8(utf8 ? utf8 : "") { measure(); }
CString::CString(std::string utf8) : _utf8(std::move(utf8)) { measure(); }
CString::CString(const char* bytes, std::size_t length) : _utf8(bytes ? bytes : "", bytes ? length : 0) {
  measure();
}
CString::CString(const CString& source, eStringOptions option)
    : _utf8(option == kEncode ? encodeForXML(source._utf8)
            : option == kDecode ? decodeFromXML(source._utf8)
                                : source._utf8) {
  measure();
}

// Must run whenever _utf8 is set. _ascii really records that each byte is one unit: a stray byte
// has length 1 and leaves it true, which still suits the direct paths. A sequence cut off by the
// end of the text is shortened to the bytes left, so the walk ends exactly at the end.
void CString::measure() noexcept {
  _utf16Length = 0;
  _ascii = true;
  for (std::size_t i = 0; i < _utf8.size();) {
    std::size_t n = sequenceLength(static_cast<unsigned char>(_utf8[i]));
    if (n > 1) _ascii = false;
    if (i + n > _utf8.size()) n = _utf8.size() - i;
    _utf16Length += unitsOf(n);
    i += n;
  }
}

std::size_t CString::byteOffset(long position) const noexcept {
  if (position <= 0) return 0;
  if (_ascii) return position >= static_cast<long>(_utf8.size()) ? _utf8.size() : position;
  long units = 0;
  std::size_t i = 0;
  while (i < _utf8.size() && units < position) {
    std::size_t n = sequenceLength(static_cast<unsigned char>(_utf8[i]));
    // With 'a' followed by a 4-byte character, position 2 falls inside the pair: units is 1 and 1
    // + 2 > 2, so the result is 1, the offset of the pair's first byte.
    if (units + unitsOf(n) > position) break;  // would split a surrogate pair
    units += unitsOf(n);
    i += n;
  }
  return i < _utf8.size() ? i : _utf8.size();
}

char16_t CString::characterAt(long position) const noexcept {
  if (position < 0 || position >= _utf16Length) return 0;
  if (_ascii) return static_cast<unsigned char>(_utf8[position]);
  long units = 0;
  for (std::size_t i = 0; i < _utf8.size();) {
    std::size_t n = sequenceLength(static_cast<unsigned char>(_utf8[i]));
    char32_t cp = decodeAt(_utf8, i, n);
    if (n == 4) {
      // U+1F600 gives v = 0xF600: the high unit is 0xD800 + 0x3D = 0xD83D, the low one 0xDC00 +
      // 0x200 = 0xDE00.
      char32_t v = cp - 0x10000;
      if (units == position) return static_cast<char16_t>(0xD800 + (v >> 10));
      if (units + 1 == position) return static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else if (units == position) {
      return static_cast<char16_t>(cp);
    }
    units += unitsOf(n);
    i += n;
  }
  return 0;
}

CStringRef CString::substring(long start, long length) const {
  // A negative start moves to 0 without shortening the length: (-3, 5) acts like (0, 5).
  if (start < 0) start = 0;
  if (length < 0) length = 0;
  std::size_t from = byteOffset(start);
  std::size_t to = byteOffset(start + length);
  return CStringRef(new CString(_utf8.substr(from, to > from ? to - from : 0)));
}

CStringRef CString::droppingLastCharacter() const {
  if (_utf8.empty()) return CStringRef(new CString());
  // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character, so that
  // no partial sequence stays behind.
  std::size_t i = _utf8.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(_utf8[i]) & 0xC0) == 0x80) --i;
  return CStringRef(new CString(_utf8.substr(0, i)));
}

CStringRef CString::append(const CString& tail) const { return CStringRef(new CString(_utf8 + tail._utf8)); }
CStringRef CString::append(const char* tail) const {
  return CStringRef(new CString(_utf8 + (tail ? tail : "")));
}

bool CString::find(const CString& what, long& position, long start) const {
  std::size_t at = _utf8.find(what._utf8, byteOffset(start));
  if (at == std::string::npos) return false;
  // A byte offset becomes a position by measuring the text before it: '=' after a 2-byte character
  // is found at byte 2 but reported as position 1. On failure `position` keeps its old value.
  position = _ascii ? static_cast<long>(at) : CString(_utf8.substr(0, at)).getLength();
  return true;
}

int CString::compare(const CString& other, bool caseInsensitive) const noexcept {
  // Byte order of UTF-8 is code-point order.
  const std::size_t n = std::min(_utf8.size(), other._utf8.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char a = _utf8[i], b = other._utf8[i];
    if (caseInsensitive) {
      a = static_cast<unsigned char>(std::tolower(a));
      b = static_cast<unsigned char>(std::tolower(b));
    }
    if (a != b) return a < b ? -1 : 1;
  }
  // One text begins with the other: the shorter sorts first, "ab" before "abc".
  if (_utf8.size() == other._utf8.size()) return 0;
  return _utf8.size() < other._utf8.size() ? -1 : 1;
}

long CString::getIntValue() const noexcept {
  std::size_t i = 0;
  while (i < _utf8.size() && std::isspace(static_cast<unsigned char>(_utf8[i]))) ++i;
  bool negative = false;
  if (i < _utf8.size() && (_utf8[i] == '+' || _utf8[i] == '-')) negative = _utf8[i++] == '-';
  long value = 0;
  for (; i < _utf8.size() && std::isdigit(static_cast<unsigned char>(_utf8[i])); ++i) {
    int digit = _utf8[i] - '0';
    // Tests before multiplying, because signed overflow is undefined. The division asks whether
    // value * 10 + digit would exceed LONG_MAX; if so, the remaining digits are ignored and the
    // limit for the sign is returned.
    if (value > (LONG_MAX - digit) / 10) return negative ? LONG_MIN : LONG_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

std::size_t CString::validSequenceLength(std::string_view text, std::size_t at) noexcept {
  static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  if (at >= text.size()) return 0;
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t n = sequenceLength(lead);
  if (n == 1) return lead < 0x80 ? 1 : 0;
  if (text.size() - at < n) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
  const char32_t cp = decodeAt(text, at, n);
  // Each length has a smallest value it may encode. C0 80 decodes to 0, below the 0x80 required of
  // 2 bytes, so it is refused as overlong.
  if (cp < kSmallest[n - 1] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool CString::isValidUTF8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = validSequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

CStringRef CString::formatArgs(const char* format, ...) {
  std::string out;
  // Returns before va_start, so no va_end is owed; the later exits from the loop all pass through
  // it.
  if (!format) return CStringRef(new CString());
  va_list args;
  va_start(args, format);
  for (const char* p = format; *p;) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      p += 2;
      continue;
    }
    if (p[1] == '@') {
      const CString* s = va_arg(args, const CString*);
      out += s ? s->_utf8 : std::string("(null)");
      p += 2;
      continue;
    }
    // One conversion: flags, width, precision, length, conversion character. A width or
    // precision of '*' takes its value from the next argument (an int), written into the
    // directive in its place; a negative precision counts as none, as in printf.
    const char* begin = p++;
    std::string directive = "%";
    while (*p && std::strchr("-+ #0'", *p)) directive += *p++;
    for (bool precision = false; *p && (std::isdigit(static_cast<unsigned char>(*p)) ||
                                        *p == '.' || *p == '*');
         ++p) {
      if (*p == '.') precision = true;
      if (*p != '*') {
        directive += *p;
        continue;
      }
      const int value = va_arg(args, int);
      // "%.*f" with -1 becomes "%f". A negative width is written as it is: "%*d" with -5 becomes
      // "%-5d", which aligns left as printf does.
      if (precision && value < 0) {
        directive.pop_back();  // the '.'
      } else {
        directive += std::to_string(value);
      }
    }
    int longs = 0;
    bool sizeT = false, longDouble = false;
    const char* lengthStart = p;
    // The length letters decide which type is read from the list; 'h' changes nothing here, since
    // short values arrive as int, but it stays in the directive for snprintf.
    while (*p && std::strchr("hlLqjzt", *p)) {
      if (*p == 'l' || *p == 'q') ++longs;
      if (*p == 'L') longs = 2, longDouble = true;  // "%Lf" long double, "%Ld" long long
      if (*p == 'z' || *p == 't' || *p == 'j') sizeT = true;
      ++p;
    }
    // The format ended inside a conversion: the rest is copied as written, so "50%" prints as
    // "50%".
    if (!*p) {
      out.append(begin);
      break;
    }
    directive.append(lengthStart, p + 1);
    appendFormatted(out, directive.c_str(), &args, *p, longs, sizeT, longDouble);
    ++p;
  }
  va_end(args);
  return CStringRef(new CString(std::move(out)));
}

CStringRef CSTR(const char* utf8) { return utf8 ? CStringRef(new CString(utf8)) : CStringRef(); }
CStringRef CSTR(const std::string& utf8) { return CStringRef(new CString(utf8)); }

CStringRef nullToEmptyString(const CStringRef& s) { return s ? s : CStringRef(new CString()); }

bool CStringLess::operator()(const CStringRef& a, const CStringRef& b) const noexcept {
  // Two null handles are equivalent, as neither sorts before the other; ordered containers need
  // this.
  if (!a || !b) return !a && b;
  return a->compare(*b) < 0;
}

}  // namespace ostrix
