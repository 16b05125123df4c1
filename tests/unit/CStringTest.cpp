/*
 * Checks CString as a text stored in UTF-8 whose lengths and positions are counted in UTF-16
 * units, so most expected values differ between bytes and units. Operations such as append,
 * substring and the conversions hand back new strings, and the tests compare their bytes through
 * getStringRef. The formatting tests mix string objects with ordinary printf arguments to show
 * that each conversion consumes the right ones. The last test covers the shared reference that
 * carries these strings: its count and its behaviour when null.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "Ostrix/CException.h"
#include "Ostrix/CString.h"

using namespace ostrix;

TEST(CString, CountsUTF16UnitsOfMultiByteText) {
  struct Case { const char* text; long units; std::size_t bytes; };
  // A character above U+FFFF takes four bytes but two units, so the last row has 1+2+1 units and
  // 1+4+1 bytes.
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
  // Unit positions are é 0, a 1, hyphen 2, the emoji 3 and 4, z 5.
  CString s("\xC3\xA9" "a-\xF0\x9F\x98\x80" "z");  // é a - 😀 z
  long at = -1;
  ASSERT_TRUE(s.find(CString("-"), at));
  EXPECT_EQ(at, 2);
  ASSERT_TRUE(s.find(CString("z"), at));
  EXPECT_EQ(at, 5);
  // U+1F600 minus 0x10000 is 0xF600; its upper ten bits give 0xD83D and its lower ten 0xDE00.
  EXPECT_EQ(s.characterAt(3), 0xD83D);
  EXPECT_EQ(s.characterAt(4), 0xDE00);
  EXPECT_EQ(s.substring(0, 2)->getStringRef(), "\xC3\xA9" "a");
  // A cut through the pair leaves the whole character out.
  EXPECT_EQ(s.substring(2, 2)->getStringRef(), "-");
  // The first call drops z and the second the whole pair, so two units go at once and no half is
  // left.
  EXPECT_EQ(s.droppingLastCharacter()->droppingLastCharacter()->getStringRef(), "\xC3\xA9" "a-");
  EXPECT_FALSE(s.find(CString("q"), at));
}

TEST(CString, ReversibleConversionSurvivesEveryByteValue) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  // The literal "%41" must come back as written and not as "A", so encoding has to escape the
  // percent sign itself.
  all += "%41%zz%";
  CString original(all.data(), all.size());
  CString encoded(original, kEncode);
  for (unsigned char c : encoded.getStringRef()) {
    // Encoded text has no control characters, though bytes above 0x7F may stay.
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
  // A null reference prints as "(null)", and the values after it show that the following arguments
  // are still read in step.
  EXPECT_EQ(CString::sprintf("%@|%d|%s|%.2f|%lu|%%", none, -3, "x", 1.5, 7ul)->getStringRef(),
            "(null)|-3|x|1.50|7|%");
}

TEST(CString, SprintfKeepsConversionsOfAnyLength) {
  // Long results must not be cut at some fixed buffer size: 599 blanks and one digit make the 600
  // columns.
  EXPECT_EQ(CString::sprintf("%600d|", 5)->getStringRef(), std::string(599, ' ') + "5|");
  EXPECT_EQ(CString::sprintf("%-300s|", "x")->getStringRef(), "x" + std::string(299, ' ') + "|");
  // One digit, the point and 700 decimals make 702 bytes.
  EXPECT_EQ(CString::sprintf("%.700f", 1.0)->getUTF8Length(), 702u);
  EXPECT_EQ(CString::sprintf("[%.3s]", "abcdef")->getStringRef(), "[abc]");
  EXPECT_EQ(CString::sprintf("%s", static_cast<const char*>(nullptr))->getStringRef(), "(null)");
  EXPECT_EQ(CString::sprintf("%Lf %lld %zu", 2.5L, -9LL, std::size_t{3})->getStringRef(),
            "2.500000 -9 3");
}

// A '*' width or precision takes the next argument, and the arguments after it stay in place.
TEST(CString, SprintfReadsStarWidthsAndPrecisionsFromTheArguments) {
  EXPECT_EQ(CString::sprintf("%*d|%s", 5, 42, "next")->getStringRef(), "   42|next");
  EXPECT_EQ(CString::sprintf("%-*d|%d", 4, 7, 8)->getStringRef(), "7   |8");
  // A negative star width means left alignment with its absolute value, here 4 columns.
  EXPECT_EQ(CString::sprintf("%*d|", -4, 7)->getStringRef(), "7   |");
  EXPECT_EQ(CString::sprintf("%.*s|%@", 2, "abcdef", CSTR("x"))->getStringRef(), "ab|x");
  // Precision 3 rounds to "3.142", five characters, which width 8 pads with three blanks.
  EXPECT_EQ(CString::sprintf("%*.*f|%d", 8, 3, 3.14159, 9)->getStringRef(), "   3.142|9");
  // A negative star precision counts as none given, so the whole string is printed.
  EXPECT_EQ(CString::sprintf("%.*s|", -1, "abc")->getStringRef(), "abc|");
}

TEST(CString, AppendFindFromAPositionAndEquality) {
  CString s("r\xC3\xA9n-d\xC3\xA9r-");  // rén-dér-
  CStringRef longer = s.append(CString("x"))->append("y");
  EXPECT_EQ(longer->getStringRef(), "r\xC3\xA9n-d\xC3\xA9r-xy");
  EXPECT_STREQ(longer->getCharPtr(), longer->getUTF8Ptr());
  EXPECT_EQ(s.getStringRef(), "r\xC3\xA9n-d\xC3\xA9r-") << "append leaves the text alone";
  // Appending a null pointer adds nothing and is not an error.
  EXPECT_EQ(s.append(static_cast<const char*>(nullptr))->getStringRef(), s.getStringRef());
  long at = -1;
  // The hyphens are at units 3 and 7. Starting at 4 skips the first, and starting at 8, the
  // length, finds none.
  ASSERT_TRUE(s.find(CString("-"), at, 4));
  EXPECT_EQ(at, 7) << "the second hyphen, counted in UTF-16 units";
  EXPECT_FALSE(s.find(CString("-"), at, 8));
  EXPECT_TRUE(CString("a\xC3\xA9") == CString("a\xC3\xA9"));
  EXPECT_TRUE(CString("a") != CString("A"));
  EXPECT_FALSE(CString("a") != CString("a"));
}

TEST(CString, TellsWellFormedUTF8) {
  // The field first is the byte length of the sequence at position 0, or 0 when that is malformed
  // or absent. It can be 1 while the whole text is invalid, as in the last row.
  struct Case { std::string bytes; bool valid; std::size_t first; };
  const Case cases[] = {
      {"", true, 0},
      {std::string("a\0b", 3), true, 1},
      {"\xC3\xA9", true, 2},
      {"\xE2\x82\xAC", true, 3},
      {"\xF0\x9F\x98\x80", true, 4},
      {"\xF4\x8F\xBF\xBF", true, 4},   // U+10FFFF
      {"\x80", false, 0},                 // stray continuation byte
      {"\xC3", false, 0},                 // cut short
      {"\xC3\x28", false, 0},             // missing continuation byte
      {"\xC0\xAF", false, 0},             // overlong '/'
      {"\xE0\x80\xAF", false, 0},         // overlong '/'
      {"\xED\xA0\x80", false, 0},         // surrogate
      {"\xF4\x90\x80\x80", false, 0},     // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false, 0}, // five-byte form
      {"ok\xFF", false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CString::isValidUTF8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(CString::validSequenceLength(c.bytes, 0), c.first) << c.bytes;
  }
  EXPECT_EQ(CString::validSequenceLength("a", 1), 0u) << "past the end";
}

TEST(CString, IntegerValueCompareAndOrder) {
  EXPECT_EQ(CString("  42abc").getIntValue(), 42);
  EXPECT_EQ(CString("-7").getIntValue(), -7);
  EXPECT_EQ(CString("x1").getIntValue(), 0);
  // A number too large for long is held at LONG_MAX instead of wrapping.
  EXPECT_EQ(CString("99999999999999999999999").getIntValue(), LONG_MAX);
  EXPECT_LT(CString("a").compare(CString("b")), 0);
  EXPECT_EQ(CString("ABC").compare(CString("abc"), true), 0);
  CStringLess less;
  // A null reference sorts before any text and is never dereferenced, so it can serve as a key in
  // an ordered container.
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
  // The count is 1 for a single handle, 2 while b shares the object, and 1 again once b leaves its
  // scope.
  EXPECT_EQ(a->retainCount(), 1);
  {
    CStringRef b = a;
    EXPECT_EQ(a->retainCount(), 2);
  }
  EXPECT_EQ(a->retainCount(), 1);
}
