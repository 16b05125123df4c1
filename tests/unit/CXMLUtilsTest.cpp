/*
 * Checks the helpers that move strings and URLs in and out of XML elements, where null stands for
 * absent and differs from empty. Content given as a string may be plain text or markup, and must
 * read back exactly as written, both directly and after the document has been written and parsed
 * again.
 */
#include <gtest/gtest.h>

#include <string>

#include "KavraSupport/CXMLUtils.h"
#include "Ostrix/CException.h"
#include "support/TestRecords.h"

using kavra::CXMLUtils;
using namespace ostrix;

namespace {

using kavra::test::text;

CXMLServiceRef element(const char* xml, const char* name) {
  // The local document reference ends on return; the returned child keeps the tree alive.
  CXMLServiceRef document(new CXMLService(xml));
  return document->getChildByName(name);
}

}  // namespace

TEST(CXMLUtils, AbsentAttributesAreNullAndNullRemovesThem) {
  CXMLServiceRef ad = element("<ad id=\"X\" empty=\"\"/>", "ad");
  EXPECT_EQ(text(CXMLUtils::getAttribute(ad, "id")), "X");
  EXPECT_EQ(text(CXMLUtils::getAttribute(ad, "empty")), "");
  EXPECT_FALSE(CXMLUtils::getAttribute(ad, "name"));
  CXMLUtils::setAttribute(ad, "name", CSTR("n"));
  CXMLUtils::setAttribute(ad, "id", CStringRef());
  // Removing an attribute that does not exist changes nothing and creates no empty one.
  CXMLUtils::setAttribute(ad, "never", CStringRef());
  EXPECT_EQ(text(ad->copyToCString()), "<ad empty=\"\" name=\"n\"/>");
  EXPECT_THROW(CXMLUtils::getAttribute(CXMLServiceRef(), "id"), CNullPointerException);
  EXPECT_THROW(CXMLUtils::setAttribute(CXMLServiceRef(), "id", CSTR("x")), CNullPointerException);
}

TEST(CXMLUtils, ContentIsTextOrMarkupAndReadsBackAsWritten) {
  // "<b>" alone does not parse as markup, so it can only come back if it is stored as text.
  // "&amp;" must return as those five characters, not as "&".
  const char* const values[] = {
      "plain text", "a < b & c > d", "<b>", "x<y", "&amp; stays text",
      "<arg-list><item n=\"1\">one</item><item/></arg-list>",
      "lead <b>bold</b> &amp; tail",  // mixed content
      "<!-- only a comment -->", "<![CDATA[raw]]>", "   ",
  };
  for (const char* value : values) {
    CXMLServiceRef arg = element("<q><arg>old</arg></q>", "q")->getChildByName("arg");
    CXMLUtils::setValueOrNode(arg, CSTR(value));
    EXPECT_EQ(text(CXMLUtils::getValueOrNode(arg)), value);
    // And through text, as a document travels.
    CXMLServiceRef copy(new CXMLService(arg->copyToCString()));
    EXPECT_EQ(text(CXMLUtils::getValueOrNode(copy->getChildByName("arg"))), value) << value;
  }
  CXMLServiceRef arg = element("<arg><x/></arg>", "arg");
  CXMLUtils::setValueOrNode(arg, CSTR("<e>1</e>"));
  EXPECT_TRUE(arg->hasChildElements());
  EXPECT_EQ(text(arg->copyToCString()), "<arg><e>1</e></arg>");
  // Null clears the child elements too, and the element then reads as null.
  CXMLUtils::setValueOrNode(arg, CStringRef());
  EXPECT_FALSE(CXMLUtils::getValueOrNode(arg));
  EXPECT_EQ(text(arg->copyToCString()), "<arg/>");
}

TEST(CXMLUtils, URLsAndTheirText) {
  CURLRef url = CXMLUtils::stringToURL(CSTR("tcp://10.0.0.5:7000"));
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->validURL());
  EXPECT_EQ(text(CXMLUtils::urlToString(url)), "tcp://10.0.0.5:7000");
  // Unusable text still gives a URL object, which is invalid but keeps its text; only a null
  // string gives a null reference.
  CURLRef bad = CXMLUtils::stringToURL(CSTR("not a url"));
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->validURL());
  EXPECT_EQ(text(CXMLUtils::urlToString(bad)), "not a url");
  EXPECT_FALSE(CXMLUtils::stringToURL(CStringRef()));
  EXPECT_FALSE(CXMLUtils::urlToString(CURLRef()));
}
