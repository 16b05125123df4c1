// Service URLs ("mach://name", "tcp://host:port"): parsed once from text, then read part by part.
// Built on uriparser (RFC 3986).
#pragma once

#include "Ostrix/CSharedObject.h"
#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"

class CURL;
using CURLRef = ostrix::TSharedRef<CURL>;

// An immutable URL. Any text can be held; whether it is a usable address is validURL().
//
// A valid URL is an absolute URI with a scheme and a non-empty host: "mach://renderer",
// "tcp://studio1.local:7000", "tcp://10.0.0.5:7000", "tcp://[fe80::1]:7000", and the IPv6 form of
// this system that writes the address with "." in place of ":" as a host name
// ("tcp://fe80.0.0.0.203.93ff.fe4b.7c3e:7000"). Characters that a URI may not contain (blanks,
// non-ASCII letters, '"', '<', ...) are read as if percent-escaped, so that "mach://render job"
// names the host "render job"; the host name is given back unescaped. A port, when present, is
// 0 to 65535; a larger port makes the URL invalid.
//
// Text that is not such a URL (no scheme, no host, bad syntax, a null text) gives an invalid
// URL: validURL() is false, getScheme() and getHostName() are null, getPortNumber() is 0, and
// getString() still gives the text it was made from, so that nothing is lost and error
// messages can quote it. Never throws for its text.
//
// Thread safety: immutable after construction; may be shared between threads.
class KAVRA_EXPORT CURL : public ostrix::CSharedObject {
 public:
  explicit CURL(const ostrix::CStringRef& text);
  explicit CURL(const char* text);

  static CURLRef New(const ostrix::CStringRef& text) { return CURLRef(new CURL(text)); }
  static CURLRef New(const char* text) { return CURLRef(new CURL(text)); }

  // `text` made fit to stand in a URL as RFC 2396 asks: every byte of a character that a URL
  // may not hold literally (a blank, '%', '#', '"', '<', a control or a non-ASCII character,
  // one escape per byte of its UTF-8 form) becomes "%" and two upper-case hexadecimal digits;
  // letters, digits, "-_.!~*'()" and the reserved ";/?:@&=+$," stay. Null for a null text.
  static ostrix::CStringRef addPercentEscapes(const ostrix::CStringRef& text);

  // The text the URL was made from, unchanged; the empty text for a null one.
  const ostrix::CStringRef& getString() const noexcept { return _text; }
  // The scheme in lower case ("tcp", "mach"); null when invalid.
  const ostrix::CStringRef& getScheme() const noexcept { return _scheme; }
  // The host: a name (unescaped), a dotted IPv4 address, or an IPv6 address without its
  // brackets; null when invalid.
  const ostrix::CStringRef& getHostName() const noexcept { return _host; }
  // The port; 0 when the URL has none or is invalid.
  unsigned short getPortNumber() const noexcept { return _port; }
  // Whether the text is a URL with a scheme and a host (see above).
  bool validURL() const noexcept { return _valid; }

 private:
  void parse();

  ostrix::CStringRef _text;
  ostrix::CStringRef _scheme;
  ostrix::CStringRef _host;
  unsigned short _port = 0;
  bool _valid = false;
};
