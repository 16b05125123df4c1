#include "Ostrix/CURL.h"

#include <uriparser/Uri.h>

#include <cctype>
#include <string>
#include <string_view>

using ostrix::CString;
using ostrix::CStringRef;

namespace {

bool isHex(char c) noexcept { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The characters RFC 3986 allows literally in a URI (unreserved, reserved and '%').
bool allowedInURI(unsigned char c) noexcept {
  if (std::isalnum(c)) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// The characters RFC 2396 allows literally in a URL: unreserved ("-_.!~*'()" and letters and
// digits) and reserved (";/?:@&=+$,"). Everything else, '%' and '#' among them, is escaped.
bool allowedInURL(unsigned char c) noexcept {
  if (c < 0x80 && std::isalnum(c)) return true;
  return std::string_view("-_.!~*'();/?:@&=+$,").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// The text with every byte that `allowed` refuses written as "%" and two hexadecimal digits;
// with `keepEscapes`, a '%' that begins an escape stays as it is.
std::string percentEscaped(std::string_view text, bool (*allowed)(unsigned char) noexcept,
                           bool keepEscapes) {
  static const char* const digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool escape = c == '%' && keepEscapes
                      ? !(i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2]))
                      : !allowed(c);
    if (!escape) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// The text with every character a URI may not hold percent-escaped, including a '%' that
// does not begin an escape.
std::string escapeForParsing(std::string_view text) {
  return percentEscaped(text, &allowedInURI, true);
}

std::string_view rangeText(const UriTextRangeA& range) noexcept {
  if (!range.first || !range.afterLast || range.afterLast < range.first) return {};
  return std::string_view(range.first, static_cast<std::size_t>(range.afterLast - range.first));
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string unescape(std::string_view text) {
  std::string out(text);
  // Unescapes in place and returns the new end; "+" stays "+" and line breaks stay as written.
  const char* end = uriUnescapeInPlaceExA(out.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

// The port of the text, or -1 when it is out of range.
long portOf(std::string_view text) noexcept {
  long port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    port = port * 10 + (c - '0');
    if (port > 65535) return -1;
  }
  return port;
}

// Owns the parsed members of a UriUriA.
class ParsedURI {
 public:
  explicit ParsedURI(const std::string& text) noexcept {
    const char* errorPos = nullptr;
    _ok = uriParseSingleUriExA(&_uri, text.data(), text.data() + text.size(), &errorPos) ==
          URI_SUCCESS;
  }
  ~ParsedURI() {
    if (_ok) uriFreeUriMembersA(&_uri);
  }
  ParsedURI(const ParsedURI&) = delete;
  ParsedURI& operator=(const ParsedURI&) = delete;

  bool ok() const noexcept { return _ok; }
  const UriUriA& uri() const noexcept { return _uri; }

 private:
  UriUriA _uri{};
  bool _ok = false;
};

}  // namespace

CStringRef CURL::addPercentEscapes(const CStringRef& text) {
  if (!text) return CStringRef();
  return CStringRef(new CString(percentEscaped(text->view(), &allowedInURL, false)));
}

CURL::CURL(const CStringRef& text) : _text(text ? text : CStringRef(new CString())) { parse(); }

CURL::CURL(const char* text) : _text(new CString(text)) { parse(); }

void CURL::parse() {
  const std::string escaped = escapeForParsing(_text->view());
  ParsedURI parsed(escaped);
  if (!parsed.ok()) return;
  const UriUriA& uri = parsed.uri();

  std::string_view scheme = rangeText(uri.scheme);
  std::string_view hostText = rangeText(uri.hostText);
  if (scheme.empty() || hostText.empty()) return;
  long port = portOf(rangeText(uri.portText));
  if (port < 0) return;

  // A bracketed address has its brackets outside hostText; names are given back unescaped.
  std::string host = uri.hostData.ip4 || uri.hostData.ip6 || uri.hostData.ipFuture.first
                         ? std::string(hostText)
                         : unescape(hostText);
  if (host.empty() || host.find('\0') != std::string::npos) return;

  _scheme = CStringRef(new CString(lowerCase(scheme)));
  _host = CStringRef(new CString(std::move(host)));
  _port = static_cast<unsigned short>(port);
  _valid = true;
}
