/*
 * Checks how CURL splits text into scheme, host and port, how addPercentEscapes prepares raw text
 * for that parser, and which texts CUUID writes and accepts. The CURL tests run over tables: a row
 * is parsed once, then read through validURL and the getters. One rule holds for good and refused
 * text alike: getString gives back the input unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "Ostrix/CURL.h"
#include "Ostrix/CUUID.h"
#include "support/TestRecords.h"

using ostrix::CStringRef;
using ostrix::CSTR;

namespace {
using kavra::test::text;
}  // namespace

TEST(CURL, DecomposesServiceAddresses) {
  struct Case { const char* url; const char* scheme; const char* host; unsigned short port; };
  const Case cases[] = {
      {"mach://renderer", "mach", "renderer", 0},
      {"tcp://studio1.local:7000", "tcp", "studio1.local", 7000},
      {"tcp://10.0.0.5:7000", "tcp", "10.0.0.5", 7000},
      {"tcp://fe80.0.0.0.203.93ff.fe4b.7c3e:7000", "tcp", "fe80.0.0.0.203.93ff.fe4b.7c3e", 7000},
      {"tcp://[fe80::203:93ff:fe4b:7c3e]:65535", "tcp", "fe80::203:93ff:fe4b:7c3e", 65535},
      {"TCP://Host:1/", "tcp", "Host", 1},
      {"mach://render job", "mach", "render job", 0},         // read as if escaped
      {"mach://render%20job", "mach", "render job", 0},
      {"mach://r\xC3\xA9nderer", "mach", "r\xC3\xA9nderer", 0},  // non-ASCII name
      {"tcp://host:", "tcp", "host", 0},
  };
  for (const auto& c : cases) {
    CURL url(c.url);
    EXPECT_TRUE(url.validURL()) << c.url;
    EXPECT_EQ(text(url.getString()), c.url);
    EXPECT_EQ(text(url.getScheme()), c.scheme) << c.url;
    EXPECT_EQ(text(url.getHostName()), c.host) << c.url;
    EXPECT_EQ(url.getPortNumber(), c.port) << c.url;
  }
}

TEST(CURL, InvalidTextKeepsItsTextAndHasNoParts) {
  // Port 65536 is one above the 16-bit range and must be refused, not wrapped to 0.
  const char* const cases[] = {"", "renderer", "tcp:", "tcp://", "tcp://:7000", "://host:1",
                               "tcp://host:65536", "tcp://host:99999999999", "tcp://ho st]:1",
                               "tcp://[fe80::1:7000", "1tcp://host:1", "mach://%00x"};
  for (const char* c : cases) {
    CURL url(c);
    EXPECT_FALSE(url.validURL()) << c;
    EXPECT_EQ(text(url.getString()), c);
    EXPECT_FALSE(url.getScheme()) << c;
    EXPECT_FALSE(url.getHostName()) << c;
    EXPECT_EQ(url.getPortNumber(), 0) << c;
  }
  CURL null{CStringRef()};
  EXPECT_FALSE(null.validURL());
  EXPECT_EQ(text(null.getString()), "");
  EXPECT_EQ(text(CURL::New(CSTR("tcp://a:2"))->getHostName()), "a");
}

TEST(CURL, EscapedTextReadsBackAsTheSameHost) {
  const char* const hosts[] = {"render job", "r\xC3\xA9nderer", "100% \"done\" #1", "a<b>c"};
  for (const char* host : hosts) {
    // A "%" in the raw host has to be escaped too, or parsing could take it for the start of an
    // escape.
    const CStringRef escaped = CURL::addPercentEscapes(CSTR(std::string("mach://") + host));
    CURL url(escaped);
    EXPECT_TRUE(url.validURL()) << text(escaped);
    EXPECT_EQ(text(url.getHostName()), host) << text(escaped);
    EXPECT_EQ(text(escaped).find_first_of(" \"#<>"), std::string::npos) << text(escaped);
  }
  EXPECT_FALSE(CURL::addPercentEscapes(CStringRef()));
  EXPECT_EQ(text(CURL::addPercentEscapes(CSTR(""))), "");
}

TEST(CUUID, NewStringIsUpperCaseUUIDText) {
  CStringRef first = ostrix::CUUID::NewString();
  CStringRef second = ostrix::CUUID::NewString();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->getLength(), 36);
  EXPECT_EQ(first->getLength(), ostrix::CUUID::kStringLength);
  EXPECT_TRUE(ostrix::CUUID::IsUUIDString(first)) << text(first);
  for (char c : first->getStringRef()) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << text(first);
  EXPECT_NE(text(first), text(second));
  // These three break one rule each: 35 characters instead of 36, "+" where a hyphen belongs, and
  // "G" as a digit. Lower case is accepted although NewString writes upper case.
  EXPECT_FALSE(ostrix::CUUID::IsUUIDString(CSTR("1B4E28BA-2FA1-11D2-883F-0016D3CCA42")));
  EXPECT_FALSE(ostrix::CUUID::IsUUIDString(CSTR("1B4E28BA-2FA1-11D2-883F+0016D3CCA427")));
  EXPECT_FALSE(ostrix::CUUID::IsUUIDString(CSTR("1B4E28BA-2FA1-11D2-883F-0016D3CCA42G")));
  EXPECT_TRUE(ostrix::CUUID::IsUUIDString(CSTR("1b4e28ba-2fa1-11d2-883f-0016d3cca427")));
  EXPECT_FALSE(ostrix::CUUID::IsUUIDString(CStringRef()));
}
