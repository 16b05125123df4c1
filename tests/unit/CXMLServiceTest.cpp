/*
 * Checks the XML wrapper on which the records are built: parsing, reading with defaults, editing
 * in place and writing back. A CXMLService is either a whole document, written with the
 * declaration, or one element, written without it. Elements fetched from a document are live views
 * that share its tree, while copy construction makes a separate tree. Refused input raises an
 * exception, and an edit that is refused must leave the element as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Ostrix/CException.h"
#include "Ostrix/CXMLService.h"
#include "support/TestRecords.h"

using namespace ostrix;

namespace {

using kavra::test::text;

// The message of the CParamException that parsing `xml` raises ("" when it parses).
std::string parseError(const std::string& xml) {
  try {
    // Passes the length along so that text with a NUL inside reaches the parser whole; a plain C
    // string would end at that byte.
    CXMLService document(xml.data(), xml.size());
    return "";
  } catch (const CParamException& e) {
    return e.message();
  }
}

}  // namespace

TEST(CXMLService, WritesElementWithoutAndDocumentWithDeclaration) {
  CXMLService document(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?> \t\t<ad id=\"X\" del=\"y\"/>");
  EXPECT_TRUE(document.isDocument());
  // The blank and tabs after the declaration are not kept: writing starts again from the standard
  // header, directly followed by the root element.
  EXPECT_EQ(text(document.copyToCString()),
            std::string(CXMLService::kDocumentHeader) + "<ad id=\"X\" del=\"y\"/>");
  CXMLServiceRef ad = document.getChildByName("ad");
  ASSERT_TRUE(ad);
  EXPECT_FALSE(ad->isDocument());
  EXPECT_EQ(text(ad->getName()), "ad");
  EXPECT_EQ(text(ad->copyToCString()), "<ad id=\"X\" del=\"y\"/>");
  EXPECT_FALSE(document.getChildByName("missing"));
  // Looking up a null name finds nothing and does not throw.
  EXPECT_FALSE(ad->getChildByName(CStringRef()));
}

TEST(CXMLService, TextWithoutDeclarationParsesTheSame) {
  CStringRef bare = CSTR("<do-query><method>status</method><arg>x</arg></do-query>");
  CStringRef withHeader = CXMLService::AddHeaderIfMissing(bare);
  EXPECT_EQ(text(withHeader), std::string(CXMLService::kDocumentHeader) + text(bare));
  // Text that has a declaration is left alone (the same object comes back).
  EXPECT_EQ(CXMLService::AddHeaderIfMissing(withHeader).get(), withHeader.get());
  // A byte order mark and a blank before the declaration must not hide it, or a second declaration
  // would be put in front and the text would no longer parse.
  EXPECT_EQ(CXMLService::AddHeaderIfMissing(CSTR("\xEF\xBB\xBF <?xml version=\"1.0\"?><a/>"))->view(),
            "\xEF\xBB\xBF <?xml version=\"1.0\"?><a/>");
  EXPECT_FALSE(CXMLService::AddHeaderIfMissing(CStringRef()));
  EXPECT_EQ(text(CXMLService(bare).copyToCString()), text(CXMLService(withHeader).copyToCString()));
  EXPECT_EQ(text(CXMLService::NewDocumentHeaderStringRef()), CXMLService::kDocumentHeader);
}

TEST(CXMLService, AttributesReadWithDefaultsAndKeepTheirOrder) {
  CXMLService document("<e n=\" -42xyz\" d=\"12.5\" big=\"99999999999999999999999\" w=\"abc\" e=\"\"/>");
  CXMLServiceRef e = document.getChildByName("e");
  // Numbers are read from the start of the value: the blank is skipped, -42 is taken and "xyz" is
  // ignored. The default is used only if no number is found there.
  EXPECT_EQ(e->getAttributeValueAsLong("n", 7), -42);
  EXPECT_EQ(e->getAttributeValueAsLong("w", 7), 7);  // no number
  EXPECT_EQ(e->getAttributeValueAsLong("absent", 7), 7);
  // A number too large for long is clamped to LONG_MAX; it counts as a number, so the default is
  // not used.
  EXPECT_EQ(e->getAttributeValueAsLong("big", 0), LONG_MAX);
  EXPECT_DOUBLE_EQ(e->getAttributeValueAsDouble("d", 0.0), 12.5);
  EXPECT_DOUBLE_EQ(e->getAttributeValueAsDouble("w", 1.5), 1.5);
  // An attribute that is present but empty gives the empty string and not the default.
  EXPECT_EQ(text(e->getAttributeValueAsString("e", CSTR("default"))), "");
  EXPECT_FALSE(e->getAttributeValueAsString("absent", CStringRef()));
  EXPECT_TRUE(e->hasAttribute("e"));

  e->setAttributeValue("n", CSTR("1"));  // overwrites in place
  e->setAttributeValue("z", CStringRef());  // null writes the empty value
  EXPECT_TRUE(e->removeAttribute("big"));
  EXPECT_FALSE(e->removeAttribute("big"));
  // The overwritten n keeps its first place, the removed one leaves no gap, and the new z goes to
  // the end.
  EXPECT_EQ(text(e->copyToCString()), "<e n=\"1\" d=\"12.5\" w=\"abc\" e=\"\" z=\"\"/>");

  // The new list replaces all earlier attributes and sets their order; a null value is written as
  // an empty one.
  e->replaceAttributes({{"b", CSTR("2")}, {"a", CStringRef()}, {"c", "3"}});
  EXPECT_EQ(text(e->copyToCString()), "<e b=\"2\" a=\"\" c=\"3\"/>");
  ASSERT_EQ(e->getAttributes().size(), 3u);
  EXPECT_EQ(text(e->getAttributes()[2].getValue()), "3");
  // A null attribute name is refused, unlike a null value.
  EXPECT_THROW(e->replaceAttributes({{CStringRef(), CSTR("v")}}), CParamException);
  EXPECT_EQ(e->getAttributes().size(), 3u);  // a refused list changes nothing
  // Attributes belong to elements, so setting one on the document itself is refused.
  EXPECT_THROW(document.setAttributeValue("x", CSTR("1")), CParamException);
}

TEST(CXMLService, SpecialAndControlCharactersSurviveRoundTrips) {
  const std::string tricky = "a<b>&c\"d'e\tf\ng\rh\x01i\x7Fj \xE2\x82\xAC";
  CXMLService document("<e/>");
  CXMLServiceRef e = document.getChildByName("e");
  // XML turns a raw tab or line break in an attribute into a blank, so this value survives only if
  // such characters are written as references.
  e->setAttributeValue("v", CSTR(tricky));
  e->replaceValue(CSTR(tricky));
  CXMLService reread(document.copyToCString());
  CXMLServiceRef back = reread.getChildByName("e");
  EXPECT_EQ(text(back->getAttributeValueAsString("v", nullptr)), tricky);
  // Line breaks in text are normalised by XML ("\r" becomes "\n"); everything else stays.
  std::string expectedValue = tricky;
  expectedValue[expectedValue.find('\r')] = '\n';
  EXPECT_EQ(text(back->getValueAsString(nullptr)), expectedValue);
}

TEST(CXMLService, AValueWithANulByteIsRefusedAndNothingChanges) {
  CXMLService document("<e a=\"1\">text</e>");
  CXMLServiceRef e = document.getChildByName("e");
  // The explicit length of 3 keeps the NUL and the "y"; without it the string would end after "x".
  const CStringRef withNul = CSTR(std::string("x\0y", 3));
  const std::string before = text(e->copyToCString());
  try {
    e->setAttributeValue("a", withNul);
    ADD_FAILURE() << "an attribute value with NUL was written";
  } catch (const CParamException& ex) {
    EXPECT_EQ(ex.message(), "XML attribute value cannot hold a NUL character");
  }
  EXPECT_THROW(e->setAttributeValue("b", withNul), CParamException);
  // The first pair is valid and the second is not. All values must be checked before any is
  // written, or a would be left holding 2.
  EXPECT_THROW(e->replaceAttributes({{"a", CSTR("2")}, {"b", withNul}}), CParamException);
  EXPECT_THROW(e->replaceValue(withNul), CParamException);
  EXPECT_EQ(text(e->copyToCString()), before);
}

TEST(CXMLService, ValuesAndContent) {
  CXMLService document("<r><v>  </v><m>text<!-- dropped --><b>bold</b> tail</m><empty/></r>");
  CXMLServiceRef r = document.getChildByName("r");
  // A value of blanks is content, not layout.
  EXPECT_EQ(text(r->getChildByName("v")->getValueAsString(nullptr)), "  ");
  CXMLServiceRef m = r->getChildByName("m");
  // The value is the element's own text joined together: "text" and " tail", without the comment
  // and without "bold", which belongs to the child. The content read below includes the child's
  // markup.
  EXPECT_EQ(text(m->getValueAsString(nullptr)), "text tail");
  EXPECT_TRUE(m->hasChildElements());
  EXPECT_EQ(text(m->copyContentToCString()), "text<b>bold</b> tail");
  // An element without text has no value, so the default comes back, here null.
  EXPECT_FALSE(r->getChildByName("empty")->getValueAsString(CStringRef()));
  EXPECT_EQ(r->getChildren().size(), 3u);

  // replaceValue treats its input as plain text: it drops the child elements and escapes the angle
  // brackets. replaceContent below parses its input as markup instead.
  m->replaceValue(CSTR("<not markup>"));
  EXPECT_FALSE(m->hasChildElements());
  EXPECT_EQ(text(m->copyToCString()), "<m>&lt;not markup&gt;</m>");

  m->replaceContent(CSTR("<x a=\"1\"><y/></x>and <z/>"));
  EXPECT_EQ(text(m->copyContentToCString()), "<x a=\"1\"><y/></x>and <z/>");
  // The new content has to parse completely before the old nodes are dropped, or a failure would
  // leave the element empty.
  EXPECT_THROW(m->replaceContent(CSTR("<x>")), CParamException);
  EXPECT_EQ(text(m->copyContentToCString()), "<x a=\"1\"><y/></x>and <z/>");  // unchanged
  m->replaceContent(CStringRef());
  EXPECT_EQ(text(m->copyToCString()), "<m/>");

  // The returned reference is the node in the tree, not a copy, so the attribute set through it
  // shows up when the child is looked up again.
  CXMLServiceRef added = r->appendChild("new");
  added->setAttributeValue("k", CSTR("v"));
  EXPECT_EQ(text(r->getChildByName("new")->copyToCString()), "<new k=\"v\"/>");
  EXPECT_TRUE(r->removeChild(added));
  EXPECT_FALSE(r->getChildByName("new"));
  // The node is no longer a child of r, so a second removal reports false instead of failing.
  EXPECT_FALSE(r->removeChild(added));
}

TEST(CXMLService, ChildrenShareTheDocumentAndCopiesAreDeep) {
  CXMLServiceRef document(new CXMLService("<r><c a=\"1\"/></r>"));
  CXMLServiceRef child = document->getChildByName("r")->getChildByName("c");
  // Both copies are taken before the edit and must still show a="1" after it. A copy also keeps
  // its kind: that of an element is written without the declaration.
  CXMLServiceRef elementCopy(new CXMLService(*child));
  CXMLServiceRef documentCopy(new CXMLService(*document));
  document = nullptr;  // the child keeps the document alive
  child->setAttributeValue("a", CSTR("2"));
  EXPECT_EQ(text(child->copyToCString()), "<c a=\"2\"/>");
  EXPECT_EQ(text(elementCopy->copyToCString()), "<c a=\"1\"/>");
  EXPECT_FALSE(elementCopy->isDocument());
  EXPECT_EQ(text(documentCopy->copyToCString()),
            std::string(CXMLService::kDocumentHeader) + "<r><c a=\"1\"/></r>");
}

TEST(CXMLService, RefusesBadTextWithAClearMessage) {
  struct Case { std::string xml; std::string message; };
  // Offsets count bytes from 0. In the attribute row with "&#x000;" six bytes come before the
  // reference, hence offset 6. An empty message marks a row that must parse. The document type row
  // is refused by rule and not for bad syntax, so its message begins differently.
  const Case cases[] = {
      {"", "XML text is not well-formed: No document element found at offset 0"},
      {"<a>", "XML text is not well-formed: Start-end tags mismatch at offset 2"},
      {"<a></b>", "XML text is not well-formed: Start-end tags mismatch at offset 5"},
      {"just text", "XML text is not well-formed: No document element found at offset 9"},
      {"<a x=1/>", "XML text is not well-formed: Error parsing element attribute at offset 5"},
      {"<a>&#0;data</a>", "XML text is not well-formed: reference to character 0 at offset 3"},
      {"<a b=\"&#x000;\"/>", "XML text is not well-formed: reference to character 0 at offset 6"},
      {std::string("<a>\0</a>", 8), "XML text is not well-formed: NUL character at offset 3"},
      {"<a>&#10;&#x20;&#;&#x;</a>", ""},  // other references are fine, or plain text
      {"<a/><b/>", "XML text is not well-formed: more than one root element"},
      {"<a/>text<a/>", "XML text is not well-formed: more than one root element"},
      {"<a/><![CDATA[x]]>", "XML text is not well-formed: text outside the root element"},
      {"<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
       "XML text is refused: document type declarations are not accepted"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.xml), c.message) << c.xml;
  EXPECT_THROW(CXMLService{CStringRef()}, CNullPointerException);
  // The cast selects the C string constructor, since a bare null pointer could also match other
  // overloads.
  EXPECT_THROW(CXMLService(static_cast<const char*>(nullptr)), CNullPointerException);
}

TEST(CXMLService, RefusesTextOverTheBound) {
  // The tags take 3 + 4 = 7 bytes, so with 7 fewer characters inside, the text is exactly at the
  // limit and accepted. Taking off only 6 gives 4194305 bytes, one too many.
  std::string atLimit = "<a>" + std::string(CXMLService::kMaxTextBytes - 7, 'x') + "</a>";
  ASSERT_EQ(atLimit.size(), CXMLService::kMaxTextBytes);
  EXPECT_EQ(parseError(atLimit), "");
  std::string over = "<a>" + std::string(CXMLService::kMaxTextBytes - 6, 'x') + "</a>";
  EXPECT_EQ(parseError(over), "XML text is too large: 4194305 bytes (at most 4194304)");
  CXMLService small("<a/>");
  // The bound also applies to content put into an existing small document, not just to text given
  // to a constructor.
  EXPECT_THROW(small.getChildByName("a")->replaceContent(CSTR(over)), CParamException);
}
