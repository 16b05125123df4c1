/*
 * Checks the advertisement record as XML: its exact text, the defaults of absent properties, and
 * what survives a trip through text and back. Setters change attributes or content, toXMLString
 * writes them, and fromXMLString or the constructor reads them again. Attribute order is part of
 * the expected text, so the order of the setter calls matters in these tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "Advertising/CXMLAdvertisement.h"
#include "Advertising/IAdvertisement.h"
#include "Ostrix/CException.h"
#include "support/TestRecords.h"

using namespace kavra;
using ostrix::CSTR;
using ostrix::CStringRef;
using ostrix::CXMLService;
using ostrix::CXMLServiceRef;

namespace {

using kavra::test::text;

const std::string kHeader = CXMLService::kDocumentHeader;

}  // namespace

// The blank and two tabs between declaration and element are part of the templates, so the
// comparison is on whole strings and not on parsed XML.
TEST(CXMLAdvertisement, TemplatesAreByteExact) {
  EXPECT_STREQ(kEmptyAdvertisementXMLSchema,
               "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?> \t\t<ad/>");
  EXPECT_STREQ(kRemovedAdvertisementXMLSchema,
               "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?> \t\t<ad id=\"\" del=\"y\"/>");
  EXPECT_STREQ(kRepeatedAdvertisementXMLSchema,
               "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?> \t\t<ad id=\"\" rep=\"y\"/>");
  EXPECT_EQ(text(kAdvertisementServiceNetProtocolInfoAttrTagStr), "netProtInfo");
  EXPECT_EQ(text(kAdvertisementServiceSingleUserIDTagStr), "suid");
}

TEST(CXMLAdvertisement, EmptyRecordHasOnlyTheCurrentVersion) {
  CXMLAdvertisement ad;
  // A new record carries ver="2.1" from the start. A record parsed from text without that
  // attribute reads as version 1.0 instead, as later tests show.
  EXPECT_EQ(text(ad.toXMLString(false)), "<ad ver=\"2.1\"/>");
  EXPECT_EQ(text(ad.toXMLString(true)), kHeader + "<ad ver=\"2.1\"/>");
  EXPECT_EQ(text(ad.entityName()), "ad");
  int major = 0, minor = 0;
  ad.getVersion(major, minor);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 1);
  // Every absent property reads as its documented default.
  EXPECT_FALSE(ad.serviceID());
  EXPECT_FALSE(ad.serviceName());
  EXPECT_FALSE(ad.serviceData());
  EXPECT_FALSE(ad.serviceAddress());
  EXPECT_EQ(ad.serviceStatus(), 0u);
  EXPECT_FALSE(ad.serviceSingleUserMode());
  // The absent user ID reads as -1, whereas the other absent numbers read as 0.
  EXPECT_EQ(ad.serviceSingleUserID(), -1);
  EXPECT_EQ(ad.scope(), 0u);
  EXPECT_FALSE(ad.removalFlag());
  EXPECT_FALSE(ad.repeatFlag());
}

TEST(CXMLAdvertisement, AttributesHaveTheirTextForms) {
  CXMLAdvertisement ad;
  ad.setServiceID(CSTR("ID"));
  ad.setServiceName(CSTR("50% off"));
  ad.setServiceStatus(6);
  ad.setServiceSingleUserMode(true);
  ad.setServiceSingleUserID(-1);
  ad.setScope(3);
  ad.setServiceAddress(CURL::New("tcp://10.0.0.5:7000"));
  ad.setServiceData(CSTR("line1\nline2"));
  // Attributes come out in the order they were first set, after ver. Name and data are
  // percent-escaped: "%" is byte 25 hex, so "50% off" becomes "50%25 off", and the newline becomes
  // "%0A".
  EXPECT_EQ(text(ad.toXMLString(false)),
            "<ad ver=\"2.1\" id=\"ID\" name=\"50%25 off\" status=\"6\" su=\"y\" suid=\"-1\" "
            "scope=\"3\" url=\"tcp://10.0.0.5:7000\">line1%0Aline2</ad>");
  // Scope 0, mode false and null values remove their attribute or content instead of writing it.
  // The user ID stays as suid="-1", because it was set explicitly, even though -1 is also what an
  // absent one reads as.
  ad.setScope(0);
  ad.setServiceSingleUserMode(false);
  ad.setServiceName(CStringRef());
  ad.setServiceAddress(CURLRef());
  ad.setServiceData(CStringRef());
  EXPECT_EQ(text(ad.toXMLString(false)), "<ad ver=\"2.1\" id=\"ID\" status=\"6\" suid=\"-1\"/>");
  EXPECT_EQ(ad.scope(), 0u);
}

TEST(CXMLAdvertisement, ReceivedTextReadsAsDocumented) {
  CXMLAdvertisement ad(CSTR("<ad id=\"X\" su=\"n\" status=\"-1\" suid=\"abc\" scope=\"2\"/>"));
  EXPECT_TRUE(ad.serviceSingleUserMode());  // present, whatever its value
  // The negative status text wraps to the highest 32-bit unsigned value.
  EXPECT_EQ(ad.serviceStatus(), 0xFFFFFFFFul);
  // A user ID that is present but holds no number reads as 0, not as the -1 of an absent one.
  EXPECT_EQ(ad.serviceSingleUserID(), 0);
  EXPECT_EQ(ad.scope(), 2u);
  EXPECT_EQ(text(ad.version()), "1.0");
  // Text without the declaration parses the same as text with it.
  CXMLAdvertisement withHeader(CSTR(kHeader + "<ad id=\"X\" su=\"n\" status=\"-1\" suid=\"abc\" scope=\"2\"/>"));
  EXPECT_EQ(text(withHeader.toXMLString(true)), text(ad.toXMLString(true)));
}

TEST(CXMLAdvertisement, VersionTexts) {
  struct Case { const char* ver; int major; int minor; };
  // Both numbers and the dot are required, and blanks before a number are skipped. A text that
  // fails in either half falls back to 1.0 as a whole: "2." gives 1 and 0, not 2 and 0. An
  // oversized number stops at the largest int, and the minor number after it is still read.
  const Case cases[] = {{"2.1", 2, 1}, {"3.0", 3, 0}, {" 2. 7", 2, 7}, {"2", 1, 0}, {"2.", 1, 0},
                        {"x.1", 1, 0}, {"2,1", 1, 0}, {"", 1, 0}, {"-1.-2", -1, -2},
                        {"99999999999.1", 2147483647, 1}};
  for (const auto& c : cases) {
    CXMLAdvertisement ad;
    ad.setVersion(CSTR(c.ver));
    // The expected fallback is 1 and 0, so starting from 0 shows that getVersion writes the major
    // number even when the text is unusable.
    int major = 0, minor = 0;
    ad.getVersion(major, minor);
    EXPECT_EQ(major, c.major) << c.ver;
    EXPECT_EQ(minor, c.minor) << c.ver;
  }
  CXMLAdvertisement ad;
  ad.setVersion(CStringRef());
  EXPECT_EQ(text(ad.version()), "1.0");
  ad.setVersion(4, 2);
  EXPECT_EQ(text(ad.getAdAttribute("ver")), "4.2");
}

TEST(CXMLAdvertisement, RemovalAndRepeatRecords) {
  // The template already holds an empty id before del, and the setters fill these in place, which
  // is why id is written first although it is set last. No ver is added to a record that started
  // from text, so the reader sees version 1.0.
  CXMLAdvertisement removal(CSTR(kRemovedAdvertisementXMLSchema));
  removal.setRemovalFlag(true);
  removal.setServiceID(CSTR("X"));
  EXPECT_EQ(text(removal.toXMLString(false)), "<ad id=\"X\" del=\"y\"/>");
  CXMLAdvertisement back(removal.toXMLString(false));
  EXPECT_TRUE(back.removalFlag());
  EXPECT_FALSE(back.repeatFlag());
  EXPECT_EQ(text(back.serviceID()), "X");
  EXPECT_EQ(text(back.version()), "1.0");

  CXMLAdvertisement repeat(CSTR(kRepeatedAdvertisementXMLSchema));
  repeat.setRepeatFlag(true);
  repeat.setServiceID(CSTR("Y"));
  EXPECT_EQ(text(repeat.toXMLString(false)), "<ad id=\"Y\" rep=\"y\"/>");
  CXMLAdvertisement again(repeat.toXMLString(true));
  EXPECT_FALSE(again.removalFlag());
  EXPECT_TRUE(again.repeatFlag());
  EXPECT_EQ(text(again.serviceID()), "Y");
}

TEST(CXMLAdvertisement, BadTextIsRefusedAndTheRecordKept) {
  CXMLAdvertisement ad;
  ad.setServiceID(CSTR("keep"));
  const std::string before = text(ad.toXMLString(true));
  struct Case { std::string xml; std::string message; };
  // Each message is only the start of the expected one, since the parser may append details; rfind
  // with position 0 is the prefix test. The root itself must be the ad element, so one nested
  // inside wrap does not count. In the last row the content alone fills the bound and the tags
  // push it over.
  const Case cases[] = {
      {"<ad id=\"x\"", "XML text is not well-formed"},
      {"<other id=\"x\"/>", "advertisement XML has no <ad> element"},
      {"<wrap><ad/></wrap>", "advertisement XML has no <ad> element"},
      {"<ad>" + std::string(CXMLService::kMaxTextBytes, 'x') + "</ad>", "XML text is too large"},
  };
  for (const auto& c : cases) {
    try {
      ad.fromXMLString(CSTR(c.xml));
      ADD_FAILURE() << "accepted " << c.xml.substr(0, 40);
    } catch (const ostrix::CParamException& e) {
      EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << e.message();
    }
    // Comparing the whole text after each failure shows that the old record is replaced only once
    // the new text has been accepted.
    EXPECT_EQ(text(ad.toXMLString(true)), before);
  }
  EXPECT_THROW(ad.fromXMLString(CStringRef()), ostrix::CNullPointerException);
  EXPECT_EQ(text(ad.toXMLString(true)), before);
}

TEST(CXMLAdvertisement, CopiesAreDeepAndEqualityIgnoresScopeFlagsAndVersion) {
  CXMLAdvertisement a;
  a.setServiceID(CSTR("ID"));
  a.setServiceNetProtocolInfo(CSTR("ipv4"));
  CXMLAdvertisement b(a);
  EXPECT_TRUE(a == b);
  // Scope, repeat flag and version now differ between the two, yet they must still compare equal;
  // the network protocol info changed further down does count.
  b.setScope(3);
  b.setRepeatFlag(true);
  b.setVersion(1, 0);
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.scope(), 0u);  // the copy is independent
  b.setServiceNetProtocolInfo(CSTR("ipv6"));
  EXPECT_TRUE(a != b);
  // A null string and the empty string are the same.
  CXMLAdvertisement c(a), d(a);
  c.setServiceKind(CSTR(""));
  EXPECT_TRUE(c == d);
  d = b;
  EXPECT_EQ(text(d.serviceNetProtocolInfo()), "ipv6");
}

// The compact record writes what the XML library writes for the same element: every ASCII
// character and a multibyte one in an attribute and in the text, set by the setters and read
// back from text.
TEST(CXMLAdvertisement, TextFormIsTheXMLLibrarysOwn) {
  // Starts at 1 because XML cannot hold a NUL character. The bytes added afterwards are a two-byte
  // and a three-byte UTF-8 character.
  std::string all;
  for (int c = 1; c < 128; ++c) all += static_cast<char>(c);
  all += "\xC3\xA9\xE2\x82\xAC";
  CXMLAdvertisement ad;
  ad.setAdAttribute("x", CSTR(all));
  ad.setServiceID(CSTR(all));
  ad.setServiceData(CSTR(all));
  ad.setAdAttribute("x", CSTR(all + "again"));  // replaced in place, keeping its order
  // The library element gets its attributes in the order ver, x, id. The record must match it
  // although x was set a second time after id.
  CXMLService library(CSTR("<ad/>"));
  CXMLServiceRef element = library.getChildByName("ad");
  element->setAttributeValue("ver", CSTR("2.1"));
  element->setAttributeValue("x", CSTR(all + "again"));
  element->setAttributeValue("id", CSTR(all));
  // The record percent-escapes service data itself, while replaceValue does not, so the library
  // side is given text that is already encoded.
  element->replaceValue(CStringRef(new ostrix::CString(*CSTR(all), ostrix::kEncode)));
  const std::string written = text(ad.toXMLString(false));
  EXPECT_EQ(written, text(element->copyToCString()));
  // Read back from that text, and from text whose content is more than one text.
  EXPECT_EQ(text(CXMLAdvertisement(CSTR(written)).toXMLString(false)), written);
  // These inputs cover a repeated attribute, text split by CDATA, child elements, empty CDATA,
  // control characters written as references, and content made of blanks.
  const char* const received[] = {
      "<ad id=\"a&amp;b\" id=\"dup\">x<![CDATA[<y>]]>z</ad>", "<ad><child k=\"v\"/>text</ad>",
      "<ad><![CDATA[]]></ad>", "<ad>a&#1;&#9;b&gt;</ad>", "<ad name=\"a&#9;b&#10;c\">  </ad>", "<ad></ad>"};
  for (const char* xml : received) {
    CXMLService parsed(CSTR(xml));
    EXPECT_EQ(text(CXMLAdvertisement(CSTR(xml)).toXMLString(false)),
              text(parsed.getChildByName("ad")->copyToCString()))
        << xml;
  }
  CXMLAdvertisement both(CSTR("<ad id=\"a\" id=\"b\">x<![CDATA[y]]></ad>"));
  // The first of two attributes with the same name wins, and text and CDATA pieces are joined in
  // order.
  EXPECT_EQ(text(both.serviceID()), "a");
  EXPECT_EQ(text(both.serviceData()), "xy");
  EXPECT_EQ(text(CXMLAdvertisement(CSTR("<ad><![CDATA[]]></ad>")).serviceData()), "");
  EXPECT_EQ(text(both.adNode()->copyToCString()), text(both.toXMLString(false)));
}
