// Notification dictionaries and the console log.
#include <gtest/gtest.h>

#include "KavraSupport/CFDictionary.h"
#include "KavraSupport/CFUtil.h"
#include "Ostrix/CException.h"

using namespace kavra;
using namespace ostrix;

// Fills notification dictionaries through CFUtil and directly, reads the entries back by key, and
// captures standard error to check the console log. A key that is already present keeps its first
// value when added again, and null arguments are refused before anything is stored. Values keep
// their own type, so getText gives null both for an absent key and for a value that is not text.
TEST(CFUtil, DictAddAddsTextAndKeepsAnExistingEntry) {
  CFDictionaryRef dict(new CFDictionary);
  CFUtil::CFDictAdd(dict, CSTR("advertisement"), CSTR("<ad/>"));
  CFUtil::CFDictAdd(dict, CSTR("advertisement"), CSTR("<other/>"));
  ASSERT_EQ(dict->size(), 1u);
  EXPECT_EQ(dict->getText("advertisement")->getStringRef(), "<ad/>");
  EXPECT_THROW(CFUtil::CFDictAdd(dict, CStringRef(), CSTR("v")), CNullPointerException);
  EXPECT_THROW(CFUtil::CFDictAdd(dict, CSTR("k"), CStringRef()), CNullPointerException);
  EXPECT_THROW(CFUtil::CFDictAdd(CFDictionaryRef(), CSTR("k"), CSTR("v")),
               CNullPointerException);
  EXPECT_EQ(dict->size(), 1u);
}

TEST(CFDictionary, AValueThatIsNotTextIsSeenAsSuchAndGivesNoText) {
  CFDictionary dict;
  dict.set("n", CFDictionary::Value::integer(42));
  dict.set("b", CFDictionary::Value::boolean(true));
  dict.set("o", CFDictionary::Value::other("ay"));
  dict.set("t", CFDictionary::Value::text("x"));
  for (const char* key : {"n", "b", "o"}) {
    // Tells a present value of another type from an absent key, which getText alone cannot do.
    ASSERT_NE(dict.find(key), nullptr);
    EXPECT_FALSE(dict.find(key)->isText()) << key;
    EXPECT_FALSE(dict.getText(key)) << key;
    EXPECT_EQ(dict.find(key)->textValue(), "") << key;
  }
  EXPECT_EQ(dict.find("n")->integerValue(), 42);
  EXPECT_TRUE(dict.find("b")->booleanValue());
  EXPECT_EQ(dict.find("o")->typeSignature(), "ay");
  EXPECT_EQ(dict.getText("t")->getStringRef(), "x");
  EXPECT_FALSE(dict.getText("absent"));
  EXPECT_FALSE(dict.add("t", CFDictionary::Value::text("y")));
  EXPECT_TRUE(dict.remove("t"));
  EXPECT_EQ(dict.find("t"), nullptr);
}

TEST(CFUtil, LogToConsoleWritesExactlyOneLine) {
  ::testing::internal::CaptureStderr();
  // Each control character becomes one space: the line feed gives one, the carriage return and tab
  // give two. A null string is logged as (null).
  CFUtil::LogToConsole(CSTR("*** first\nsecond\r\tthird"));
  CFUtil::LogToConsole(CStringRef());
  std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(told, "*** first second  third\n(null)\n");
}
