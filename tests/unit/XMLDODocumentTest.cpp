// Query and result documents: what they write, what they read back, arguments and results as
// text or markup, and refused text leaving a document as it was.
#include <gtest/gtest.h>

#include <string>

#include "Ostrix/CException.h"
#include "Ostrix/CXMLService.h"
#include "XMLDOService/CXMLDOQuery.h"
#include "XMLDOService/CXMLDOResult.h"
#include "support/DOServiceTestSupport.h"
#include "support/TestRecords.h"

namespace kavra {
namespace {

using ostrix::CSTR;
using ostrix::CStringRef;
using test::thrown;

using kavra::test::text;

// Expected texts below put this directly before the root element, so a written document has no
// line break between declaration and root.
const std::string kHeader = ostrix::CXMLService::kDocumentHeader;

TEST(XMLDODocuments, AQueryWritesItsMethodAndArgument) {
  IXMLDOQueryRef query = IXMLDOQuery::New();
  EXPECT_EQ(text(query->entityName()), "do-query");
  // text() shows a null string as "<null>", so an unset method or argument is told apart from an
  // empty one, which would compare as "".
  EXPECT_EQ(text(query->method()), "<null>");
  EXPECT_EQ(text(query->argument()), "<null>");
  query->setMethod(CSTR("status"));
  query->setArgument(CSTR("frames 1-10"));
  EXPECT_EQ(text(query->toXMLString(true)),
            kHeader + "<do-query><method>status</method><arg>frames 1-10</arg></do-query>");
  // The flag governs the declaration only; the element text is the same either way.
  EXPECT_EQ(text(query->toXMLString(false)),
            "<do-query><method>status</method><arg>frames 1-10</arg></do-query>");

  IXMLDOResultRef result = IXMLDOResult::New();
  EXPECT_EQ(text(result->entityName()), "do-result");
  result->setMethod(CSTR("status"));
  result->setResult(CSTR("idle"));
  EXPECT_EQ(text(result->toXMLString(true)),
            kHeader + "<do-result><method>status</method><result>idle</result></do-result>");
}

// Each value makes the whole trip: set, written as XML, parsed into a new document and read again.
// The written form is checked apart, because a value could survive the trip and still be stored
// the wrong way.
TEST(XMLDODocuments, ArgumentsAndResultsAreTextOrMarkup) {
  struct Case {
    const char* value;
    const char* stored;  // the content element as written
  };
  // Content that parses as markup is stored as elements, and no single root is needed:
  // "<a>1</a><b>2</b>" counts. Everything else becomes text and is escaped on writing, so
  // "<unclosed>" is stored as "&lt;unclosed&gt;" and still reads back as "<unclosed>".
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a < b & c", "a &lt; b &amp; c"},  // not markup: text, escaped
      {"<job id=\"7\"><frame>12</frame><frame/></job>",
       "<job id=\"7\"><frame>12</frame><frame/></job>"},
      {"<a>1</a><b>2</b>", "<a>1</a><b>2</b>"},
      {"<unclosed>", "&lt;unclosed&gt;"},  // does not parse: text
      {"  blanks kept  ", "  blanks kept  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    IXMLDOQueryRef query = IXMLDOQuery::New();
    query->setArgument(CSTR(c.value));
    IXMLDOResultRef result = IXMLDOResult::New(query);
    result->setResult(CSTR(c.value));

    // Read back from the text that travels: the same value, markup as the same markup.
    IXMLDOQueryRef sent = IXMLDOQuery::New(query->toXMLString(true));
    IXMLDOResultRef received = IXMLDOResult::New(result->toXMLString(true));
    EXPECT_EQ(text(sent->argument()), c.value);
    EXPECT_EQ(text(received->result()), c.value);
    // The search includes both tags, so a stray blank or a second escaping inside the element
    // fails, while the rest of the document is left open.
    EXPECT_NE(text(query->toXMLString(false)).find(std::string("<arg>") + c.stored + "</arg>"),
              std::string::npos)
        << text(query->toXMLString(false));
  }
}

// Only the method is taken over from the query; its argument "all" must not turn up as a result.
TEST(XMLDODocuments, AResultForAQueryCarriesItsMethodAndNoResult) {
  IXMLDOQueryRef query = IXMLDOQuery::New();
  query->setMethod(CSTR("jobs"));
  query->setArgument(CSTR("all"));
  IXMLDOResultRef result = IXMLDOResult::New(query);
  EXPECT_EQ(text(result->method()), "jobs");
  EXPECT_EQ(text(result->result()), "<null>");
  auto* concrete = dynamic_cast<CXMLDOResult*>(result.get());
  ASSERT_NE(concrete, nullptr);
  // The element exists although result() is null: an empty result element reads as null, not as an
  // empty string.
  ASSERT_TRUE(concrete->resultNode());
  EXPECT_FALSE(concrete->resultNode()->hasChildElements());
  // Unlike a null text, which gives a new document, a null query is refused.
  EXPECT_EQ(thrown([] { IXMLDOResult::New(IXMLDOQueryRef()); }).message,
            "Error: query is null!");
}

// Setting null empties the element but does not remove it. The getter reports null for it, while
// the node's own content is an empty string.
TEST(XMLDODocuments, ANullMethodLeavesAnEmptyMethodElement) {
  CXMLDOQuery query;
  query.setMethod(CSTR("status"));
  query.setMethod(nullptr);
  ASSERT_TRUE(query.methodNode());
  EXPECT_EQ(text(query.method()), "<null>");
  EXPECT_EQ(text(query.methodNode()->copyContentToCString()), "");
}

TEST(XMLDODocuments, TextIsReadWithOrWithoutTheDeclaration) {
  const std::string body = "<do-query><method>echo</method><arg><a>1</a></arg></do-query>";
  // The third form has blanks before the declaration. XML allows nothing there, so reading has to
  // tolerate them itself.
  for (const std::string& xml : {body, kHeader + body, "\n  " + kHeader + "\n" + body}) {
    SCOPED_TRACE(xml);
    IXMLDOQueryRef query = IXMLDOQuery::New(CSTR(xml));
    EXPECT_EQ(text(query->method()), "echo");
    EXPECT_EQ(text(query->argument()), "<a>1</a>");
    // The output does not depend on the form read: the blanks and line break around the
    // declaration are not kept.
    EXPECT_EQ(text(query->toXMLString(true)), kHeader + body);
    EXPECT_EQ(text(IXMLDOQuery::NewFromXML(CSTR(xml))->toXMLString(false)), body);
  }
  // A null text gives a new document, as the template makes it.
  EXPECT_EQ(text(IXMLDOQuery::New(CStringRef())->toXMLString(true)),
            text(IXMLDOQuery::New()->toXMLString(true)));
  EXPECT_EQ(text(IXMLDOResult::NewFromXML(CStringRef())->toXMLString(true)),
            text(IXMLDOResult::New()->toXMLString(true)));
}

TEST(XMLDODocuments, RefusedTextLeavesTheDocumentAsItWas) {
  struct Case {
    const char* xml;
    int type;
    const char* message;  // null: only the type is fixed
  };
  // Two kinds of failure: text that parses but has another root element gives a null pointer
  // exception with a fixed message; text that is cut off, empty or carries a DOCTYPE gives a
  // parameter exception.
  const Case cases[] = {
      {"<do-result><method>m</method><result>r</result></do-result>",
       ostrix::CException::kNullPointerException, "Error: root is null!"},
      {"<other/>", ostrix::CException::kNullPointerException, "Error: root is null!"},
      {"<do-query><method>m</method>", ostrix::CException::kParamException, nullptr},
      {"", ostrix::CException::kParamException, nullptr},
      {"<!DOCTYPE do-query [<!ENTITY x \"y\">]><do-query/>", ostrix::CException::kParamException,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    // The document starts with a method and a markup argument, so a refused text that had cleared
    // or replaced either one would show in the comparison with `before`.
    CXMLDOQuery query;
    query.setMethod(CSTR("status"));
    query.setArgument(CSTR("<a/>"));
    const std::string before = text(query.toXMLString(true));
    const auto failure = thrown([&] { query.fromXMLString(CSTR(c.xml)); });
    EXPECT_EQ(failure.type, c.type);
    if (c.message) {
      EXPECT_EQ(failure.message, c.message);
    }
    EXPECT_EQ(text(query.toXMLString(true)), before);
    // The string factories pass the failure on.
    EXPECT_EQ(thrown([&] { IXMLDOQuery::New(CSTR(c.xml)); }).type, c.type);
  }
  EXPECT_EQ(thrown([] { IXMLDOResult::New(CSTR("<do-query/>")); }).message,
            "Error: root is null!");
}

TEST(XMLDODocuments, MissingElementsReadAsNullAndAreMadeWhenSet) {
  IXMLDOResultRef result = IXMLDOResult::New(CSTR("<do-result/>"));
  EXPECT_EQ(text(result->method()), "<null>");
  EXPECT_EQ(text(result->result()), "<null>");
  result->setResult(CSTR("<ok/>"));
  result->setMethod(CSTR("m"));
  // Missing elements are appended in the order they are set, so here the result precedes the
  // method, the reverse of a document made by New().
  EXPECT_EQ(text(result->toXMLString(false)),
            "<do-result><result><ok/></result><method>m</method></do-result>");
  // The explicit length keeps the NUL inside the string; without it the string would end at "a"
  // and be a valid method. The refusal must leave the earlier "m" in place.
  EXPECT_EQ(thrown([&] { result->setMethod(CSTR(std::string("a\0b", 3))); }).type,
            ostrix::CException::kParamException);
  EXPECT_EQ(text(result->method()), "m");
}

}  // namespace
}  // namespace kavra
