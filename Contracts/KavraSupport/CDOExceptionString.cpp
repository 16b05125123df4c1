/*
 * Turns an exception into one text and back, so that it can cross a call that carries strings.
 * Encoding writes type, kind and escaped message in a fixed order. Decoding checks the pieces in
 * that order and refuses the text at the first mismatch; the text constructor then falls back to
 * an unknown exception that holds the text itself. Type and kind both 0 mean "no exception"
 * throughout.
 */
#include "KavraSupport/CDOExceptionString.h"

#include <charconv>
#include <cstdio>

namespace kavra {
namespace {

// The byte is unsigned because a negative char would print as more than two digits. Four bytes
// hold '%', two digits and the terminating null.
void appendEscaped(std::string& out, unsigned char byte) {
  char hex[4];
  std::snprintf(hex, sizeof hex, "%%%02X", byte);
  out += hex;
}

// '%', control bytes, 0x7F and bytes outside valid UTF-8 as "%XX"; the rest as it stands.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = ostrix::CString::validSequenceLength(text, i);
    // A bad byte is escaped alone and scanning resumes at the next one. '%' is escaped too, or a
    // literal "%41" would come back as "A".
    if (length == 0 || byte < 0x20 || byte == 0x7F || byte == '%') {
      appendEscaped(out, byte);
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The message back from its escaped form; nullopt when a '%' is not followed by two hex digits.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape takes three characters: in "ab%4" two are left at i = 2, so the text is refused
    // before reading past its end.
    if (text.size() - i < 3) return std::nullopt;
    int high = hexDigit(text[i + 1]);
    int low = hexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%25" this is 2 * 16 + 5 = 37, the code of '%'.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Reads "<field>=<value>;" at the front of `text`, moving past it.
bool takeField(std::string_view& text, std::string_view field, std::string_view& value) {
  // The length is compared before text[field.size()] is read, which must lie inside the view.
  if (text.substr(0, field.size()) != field || text.size() <= field.size() ||
      text[field.size()] != '=')
    return false;
  text.remove_prefix(field.size() + 1);
  auto end = text.find(';');
  if (end == std::string_view::npos) return false;
  // `value` points into the caller's text and lives no longer than that.
  value = text.substr(0, end);
  text.remove_prefix(end + 1);
  return true;
}

}  // namespace

CDOExceptionString::CDOExceptionString(const ostrix::CStringRef& text)
    : CDOExceptionString(text ? text->view() : std::string_view()) {}

CDOExceptionString::CDOExceptionString(std::string_view text) {
  if (text.empty()) return;
  if (auto data = decode(text)) {
    _data = std::move(*data);
  } else {
    _data.type = ostrix::CException::kUnknownException;
    _data.message = std::string(text);
  }
}

CDOExceptionString::CDOExceptionString(const ostrix::CException& exception)
    : _data(exception.getData()) {
  if (_data.type == 0 && _data.kind == 0) _data.type = ostrix::CException::kUnknownException;
}

ostrix::CStringRef CDOExceptionString::asNSString() const {
  if (isEmpty()) return nullptr;
  return ostrix::CSTR(encode(_data));
}

void CDOExceptionString::throwIfException() const {
  if (hasException()) ostrix::CException::constructAndThrow(_data, nullptr, 0);
}

std::string CDOExceptionString::encode(const ostrix::CExceptionData& data) {
  char kind[16];
  std::snprintf(kind, sizeof kind, "0x%08X", data.kind);
  // The message goes last: decode takes everything after "message=" as its content, so a ';' in it
  // needs no escaping.
  return std::string(kPrefix) + "type=" + std::to_string(data.type) + ";kind=" + kind +
         ";message=" + escape(data.message);
}

std::optional<ostrix::CExceptionData> CDOExceptionString::decode(std::string_view text) {
  std::string_view prefix = kPrefix;
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  text.remove_prefix(prefix.size());

  std::string_view typeText, kindText;
  if (!takeField(text, "type", typeText) || !takeField(text, "kind", kindText)) return std::nullopt;
  ostrix::CExceptionData data;
  auto [typeEnd, typeError] =
      std::from_chars(typeText.data(), typeText.data() + typeText.size(), data.type);
  // from_chars stops at the first character that does not fit, so "12x" would pass as 12 without
  // the comparison of the end pointer.
  if (typeError != std::errc() || typeEnd != typeText.data() + typeText.size())
    return std::nullopt;
  // from_chars accepts no "0x", so the prefix is checked here and skipped below.
  if (kindText.size() != 10 || kindText.substr(0, 2) != "0x") return std::nullopt;
  auto [kindEnd, kindError] =
      std::from_chars(kindText.data() + 2, kindText.data() + kindText.size(), data.kind, 16);
  if (kindError != std::errc() || kindEnd != kindText.data() + kindText.size())
    return std::nullopt;

  std::string_view field = "message=";
  if (text.substr(0, field.size()) != field) return std::nullopt;
  auto message = unescape(text.substr(field.size()));
  if (!message) return std::nullopt;
  data.message = std::move(*message);
  // "No exception" has no text form; a text claiming it is not one of ours.
  if (data.type == 0 && data.kind == 0) return std::nullopt;
  return data;
}

}  // namespace kavra
