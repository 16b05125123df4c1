#include <gtest/gtest.h>

#include "Ostrix/CException.h"
#include "Ostrix/CString.h"

using namespace ostrix;

TEST(CString, CountsUTF16UnitsOfMultiByteText) {
  struct Case { const char* text; long units; std::size_t bytes; };
  const Case cases[] = {
      {"", 0, 0}, {"abc", 3, 3}, {"\xC3\xA9t\xC3\xA9", 3, 5},          // été
      {"\xE2\x82\xAC", 1, 3},                                             // €
      {"a\xF0\x9F\x98\x80" "b", 4, 6},                                    // a😀b: one pair
  };
  for (const auto& c : cases) {
    CString s(c.text);
    EXPECT_EQ(s.getLength(), c.units) << c.text;
    EXPECT_EQ(s.getUTF8Length(), c.bytes) << c.text;
  }
}

TEST(CString, PositionsAndSubstringsCountUTF16Units) {
  CString s("\xC3\xA9" "a-\xF0\x9F\x98\x80" "z");  // é a - 😀 z
  long at = -1;
  ASSERT_TRUE(s.find(CString("-"), at));
  EXPECT_EQ(at, 2);
  ASSERT_TRUE(s.find(CString("z"), at));
  EXPECT_EQ(at, 5);
  EXPECT_EQ(s.characterAt(3), 0xD83D);
  EXPECT_EQ(s.characterAt(4), 0xDE00);
  EXPECT_EQ(s.substring(0, 2)->getStringRef(), "\xC3\xA9" "a");
  // A cut through the pair leaves the whole character out.
  EXPECT_EQ(s.substring(2, 2)->getStringRef(), "-");
  EXPECT_EQ(s.droppingLastCharacter()->droppingLastCharacter()->getStringRef(), "\xC3\xA9" "a-");
  EXPECT_FALSE(s.find(CString("q"), at));
}

TEST(CString, ReversibleConversionSurvivesEveryByteValue) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  all += "%41%zz%";
  CString original(all.data(), all.size());
  CString encoded(original, kEncode);
  for (unsigned char c : encoded.getStringRef()) {
    EXPECT_TRUE(c >= 0x20 && c != 0x7F) << int(c);
  }
  CString decoded(encoded, kDecode);
  EXPECT_EQ(decoded.getStringRef(), all);
  // Decoding text that was never encoded keeps stray percent signs.
  EXPECT_EQ(CString(CString("100% %4"), kDecode).getStringRef(), "100% %4");
}

TEST(CString, SprintfTakesStringsWithAt) {
  CStringRef name = CSTR("svc");
  CStringRef none;
  EXPECT_EQ(CString::sprintf("%@-%@", name, CSTR("id"))->getStringRef(), "svc-id");
  EXPECT_EQ(CString::sprintf("%@|%d|%s|%.2f|%lu|%%", none, -3, "x", 1.5, 7ul)->getStringRef(),
            "(null)|-3|x|1.50|7|%");
}

TEST(CString, IntegerValueCompareAndOrder) {
  EXPECT_EQ(CString("  42abc").getIntValue(), 42);
  EXPECT_EQ(CString("-7").getIntValue(), -7);
  EXPECT_EQ(CString("x1").getIntValue(), 0);
  EXPECT_EQ(CString("99999999999999999999999").getIntValue(), LONG_MAX);
  EXPECT_LT(CString("a").compare(CString("b")), 0);
  EXPECT_EQ(CString("ABC").compare(CString("abc"), true), 0);
  CStringLess less;
  EXPECT_TRUE(less(CStringRef(), CSTR("a")));
  EXPECT_FALSE(less(CSTR("a"), CStringRef()));
  EXPECT_TRUE(less(CSTR("a"), CSTR("ab")));
  EXPECT_EQ(nullToEmptyString(CStringRef())->getStringRef(), "");
}

TEST(CSharedRef, NullDereferenceThrowsInsteadOfCrashing) {
  CStringRef none;
  try {
    (void)none->getLength();
    FAIL() << "no exception";
  } catch (const CNullPointerException& e) {
    EXPECT_EQ(e.message(), "Error: CString is null!");
  }
  CStringRef a = CSTR("x");
  EXPECT_EQ(a->retainCount(), 1);
  {
    CStringRef b = a;
    EXPECT_EQ(a->retainCount(), 2);
  }
  EXPECT_EQ(a->retainCount(), 1);
}
