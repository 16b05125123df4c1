/*
 * Checks how an advertisement record keeps its properties through XML text, copying, comparison
 * and name building. Most cases build a record with one of the helpers below, write it with
 * toXMLString, parse the text back and compare both the getters and the exact XML. Other cases
 * call the static functions of IAdvertisement for unique names, address URLs, versions and the
 * default transport. The fixture at the end changes the process-wide KAVRA_CONFIG variable and
 * puts it back after each test, so its cases must not run in parallel threads of one process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "Advertising/CAdvertisement.h"
#include "Ostrix/CException.h"
#include "Ostrix/CInetAddress.h"
#include "Ostrix/CUUID.h"
#include "support/TestRecords.h"

using namespace kavra;
using ostrix::CSTR;
using ostrix::CStringRef;

namespace {

using test::text;

// The length matters as well as the form: these 36 characters, one hyphen and at most 26 bytes of
// name make the 63 bytes checked in the unique-name tests.
const char* const kID = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";

// A record with every property set, network-protocol info, scope, a flag and a version.
CAdvertisementRef fullRecord() {
  CAdvertisementRef ad(new CAdvertisement());
  ad->setServiceID(CSTR(kID));
  // Markup characters, a tab and the control byte 1 are in here on purpose. XML 1.0 has no way to
  // hold byte 1, not even as a character reference, so the name only survives if it is converted
  // before it is written.
  ad->setServiceName(CSTR("Render <farm> & \"co\" 100%\t\x01"));
  ad->setServiceKind(CSTR("render job"));
  ad->setServiceDescription(CSTR("line one\nline two"));
  ad->setServiceHost(CSTR("studio1.local"));
  // Outer spaces and an entity that is already escaped show that the data is neither trimmed nor
  // unescaped once too often.
  ad->setServiceData(CSTR("  <payload a='1'>&amp;</payload>  "));
  ad->setServiceSessionID(CSTR("S-42"));
  ad->setServiceStatus(6);
  ad->setServiceAddress(CURL::New("tcp://10.0.0.5:7000"));
  ad->setServiceNetProtocolInfo(CSTR(kAdvertisementServiceNetProtocolIPv4));
  ad->setServiceSingleUserMode(true);
  ad->setServiceSingleUserID(501);
  ad->setScope(kAdScopeNetwork);
  ad->setRepeatFlag(true);
  // Differs from the current version 2.1, so a copy or parse that falls back to the default is
  // noticed.
  ad->setVersion(2, 5);
  return ad;
}

// Compares what equality of records covers and leaves protocol info, scope, flags and version to
// the caller, since some copies drop these. Both records need an address, because it is
// dereferenced without a check.
void expectSameProperties(const IAdvertisement& a, const IAdvertisement& b) {
  EXPECT_EQ(text(a.serviceID()), text(b.serviceID()));
  EXPECT_EQ(text(a.serviceName()), text(b.serviceName()));
  EXPECT_EQ(text(a.serviceKind()), text(b.serviceKind()));
  EXPECT_EQ(text(a.serviceDescription()), text(b.serviceDescription()));
  EXPECT_EQ(text(a.serviceHost()), text(b.serviceHost()));
  EXPECT_EQ(text(a.serviceData()), text(b.serviceData()));
  EXPECT_EQ(text(a.serviceSessionID()), text(b.serviceSessionID()));
  EXPECT_EQ(a.serviceStatus(), b.serviceStatus());
  EXPECT_EQ(text(a.serviceAddress()->getString()), text(b.serviceAddress()->getString()));
  EXPECT_EQ(a.serviceSingleUserMode(), b.serviceSingleUserMode());
  EXPECT_EQ(a.serviceSingleUserID(), b.serviceSingleUserID());
}

std::pair<int, int> versionOf(const CAdvertisement& ad) {
  // No test expects -9, so a getVersion that fails to write its outputs shows up as a mismatch.
  int major = -9, minor = -9;
  ad.getVersion(major, minor);
  return {major, minor};
}

// An ID of the same shape as a UUID, so unique names can be checked byte by byte.
CAdvertisementRef named(const std::string& name) {
  CAdvertisementRef ad(new CAdvertisement());
  ad->setServiceID(CSTR(kID));
  ad->setServiceName(CSTR(name));
  return ad;
}

}  // namespace

TEST(CAdvertisement, EveryPropertySurvivesTextWithAndWithoutHeader) {
  CAdvertisementRef ad = fullRecord();
  for (bool header : {false, true}) {
    CAdvertisement back(ad->toXMLString(header));
    expectSameProperties(*ad, back);
    EXPECT_EQ(text(back.serviceNetProtocolInfo()), "ipv4");
    EXPECT_EQ(back.scope(), kAdScopeNetwork);
    EXPECT_TRUE(back.repeatFlag());
    EXPECT_FALSE(back.removalFlag());
    EXPECT_EQ(versionOf(back), std::make_pair(2, 5));
    // Writing the parsed record again must give identical text, which also catches a lost or
    // reordered attribute that no getter above looks at.
    EXPECT_EQ(text(back.toXMLString(true)), text(ad->toXMLString(true)));
  }
  EXPECT_EQ(text(ad->entityName()), "ad");
}

TEST(CAdvertisement, FactoryCopiesEverythingTheCopyConstructorOnlyTheProperties) {
  CAdvertisementRef src = fullRecord();
  IAdvertisementRef full = IAdvertisement::New(*src);
  // Scope, repeat flag and version are read through the concrete class, so the interface reference
  // is cast first. The ASSERT stops the test before a failed cast would be dereferenced.
  CAdvertisementRef fullRecordCopy = full.dynamicCast<CAdvertisement>();
  ASSERT_TRUE(fullRecordCopy);
  expectSameProperties(*src, *full);
  EXPECT_EQ(text(full->serviceNetProtocolInfo()), "ipv4");
  EXPECT_EQ(fullRecordCopy->scope(), kAdScopeNetwork);
  EXPECT_TRUE(fullRecordCopy->repeatFlag());
  EXPECT_EQ(versionOf(*fullRecordCopy), std::make_pair(2, 5));

  // The static type of the argument picks the constructor: the first reference selects the copy
  // constructor, the second the one taking the interface. Both must behave alike.
  const CAdvertisement& asRecord = *src;
  const IAdvertisement& asInterface = *src;
  CAdvertisement byCopyConstructor(asRecord);
  CAdvertisement byInterface(asInterface);
  for (const CAdvertisement* c : {&byCopyConstructor, &byInterface}) {
    const CAdvertisement& copy = *c;
    expectSameProperties(*src, copy);
    EXPECT_FALSE(copy.serviceNetProtocolInfo());
    EXPECT_EQ(copy.scope(), 0u);
    EXPECT_FALSE(copy.repeatFlag());
    // The copy gets the current version 2.1 instead of the 2.5 of its source, and still compares
    // equal because the version takes no part in equality.
    EXPECT_EQ(versionOf(copy), std::make_pair(2, 1));
    EXPECT_TRUE(copy == *src);
  }
  // The copies are independent of their source.
  src->setServiceName(CSTR("changed"));
  EXPECT_NE(text(full->serviceName()), "changed");
}

TEST(CAdvertisement, ConstructorsAndFactories) {
  CURLRef address = CURL::New("tcp://10.0.0.5:7000");
  CAdvertisement ad(CSTR(kID), CSTR("name"), CSTR("kind"), CSTR("desc"), CSTR("data"),
                    CSTR("session"), 7, address, true, 12);
  // The host is not among the arguments; the constructor fills it in from the machine's own host
  // name.
  EXPECT_EQ(text(ad.serviceHost()), text(ostrix::CInetAddress::getHostName(true)));
  EXPECT_EQ(text(ad.serviceID()), kID);
  EXPECT_EQ(text(ad.serviceData()), "data");
  EXPECT_EQ(ad.serviceStatus(), 7u);
  EXPECT_EQ(ad.serviceSingleUserID(), 12);
  EXPECT_EQ(versionOf(ad), std::make_pair(2, 1));
  // Attributes in the order the constructor sets them, after the version.
  EXPECT_EQ(text(ad.toXMLString(false)).rfind("<ad ver=\"2.1\" id=\"", 0), 0u);

  IAdvertisementRef made = IAdvertisement::New(CSTR(kID), CSTR("name"), CSTR("kind"), CSTR("desc"),
                                               CSTR("data"), CSTR("session"), 7, address, true, 12);
  EXPECT_TRUE(*made == ad);
  IAdvertisementRef parsed = IAdvertisement::New(ad.toXMLString(false));
  EXPECT_TRUE(*parsed == ad);
  EXPECT_THROW(IAdvertisement::New(CSTR("<nope/>")), ostrix::CParamException);

  CAdvertisement fresh;
  // A new record holds its version as an ordinary attribute and nothing else, in contrast to a
  // parsed one, where a missing ver reads as 1.0.
  EXPECT_EQ(text(fresh.toXMLString(false)), "<ad ver=\"2.1\"/>");
  // A record read from text gets no version of its own.
  EXPECT_EQ(versionOf(CAdvertisement(CSTR("<ad id=\"x\"/>"))), std::make_pair(1, 0));
}

TEST(CAdvertisement, MissingStatusReadsZeroAndScopeZeroIsAbsent) {
  // With su="n" the mode still reads as true, so the text of this attribute must not be taken as a
  // plain yes or no. It stays "n" while other properties change and becomes "y" once the mode is
  // set to true.
  CAdvertisement ad(CSTR("<ad id=\"x\" su=\"n\" scope=\"3\"/>"));
  EXPECT_EQ(ad.serviceStatus(), 0u);
  EXPECT_TRUE(ad.serviceSingleUserMode());
  EXPECT_EQ(ad.scope(), 3u);
  // Zero removes the attribute instead of writing scope="0", as the exact text below shows.
  ad.setScope(0);
  EXPECT_EQ(ad.scope(), 0u);
  EXPECT_EQ(text(ad.toXMLString(false)), "<ad id=\"x\" su=\"n\"/>");
  ad.setServiceSingleUserMode(true);
  EXPECT_EQ(text(ad.toXMLString(false)), "<ad id=\"x\" su=\"y\"/>");
}

TEST(CAdvertisement, BadInputLeavesTheRecordUnchanged) {
  CAdvertisementRef ad = fullRecord();
  const std::string before = text(ad->toXMLString(true));
  // Two ways to fail: text that is not well formed, and a well-formed document with the wrong root
  // element. Both must throw before the record is touched, which the comparison with the saved
  // text proves.
  EXPECT_THROW(ad->fromXMLString(CSTR("<ad")), ostrix::CParamException);
  EXPECT_THROW(ad->fromXMLString(CSTR("<service-status/>")), ostrix::CParamException);
  EXPECT_EQ(text(ad->toXMLString(true)), before);
  // A NUL byte cannot live in XML: texts written unchanged refuse it rather than lose the rest.
  const CStringRef withNul = CSTR(std::string("S-\0-42", 6));
  // The value has six bytes with the NUL third. It is built with an explicit length, since a
  // string made from the bare literal would end after "S-" and test nothing.
  EXPECT_THROW(ad->setServiceID(withNul), ostrix::CParamException);
  EXPECT_THROW(ad->setServiceSessionID(withNul), ostrix::CParamException);
  EXPECT_THROW(ad->setServiceHost(withNul), ostrix::CParamException);
  EXPECT_EQ(text(ad->toXMLString(true)), before);
  // Name, description and data are converted on the way in, so every byte survives.
  ad->setServiceName(withNul);
  EXPECT_EQ(text(CAdvertisement(ad->toXMLString(false)).serviceName()), text(withNul));
  // A good text replaces everything, version included.
  ad->fromXMLString(CSTR("<ad id=\"new\"/>"));
  // The old attributes are gone, so parsing replaces the record and does not merge into it.
  EXPECT_EQ(text(ad->toXMLString(false)), "<ad id=\"new\"/>");
  EXPECT_EQ(versionOf(*ad), std::make_pair(1, 0));
}

// A DNS label holds at most 63 bytes. The ID takes 36 and the hyphen 1, which leaves 63 - 37 = 26
// bytes for the name, and the cut must not split a character.
TEST(CAdvertisement, UniqueNamesFitOneDNSLabel) {
  struct Case { std::string name; std::string kept; };
  const std::string e = "\xC3\xA9";          // é, 2 bytes, 1 UTF-16 unit
  const std::string euro = "\xE2\x82\xAC";   // €, 3 bytes, 1 unit
  const std::string smile = "\xF0\x9F\x98\x80";  // 😀, 4 bytes, a surrogate pair
  std::string twentyE;
  // Twenty characters but 40 bytes: a limit counted in characters would keep them all, while the
  // byte limit keeps 13 of them, 26 bytes.
  for (int i = 0; i < 20; ++i) twentyE += e;  // 40 bytes
  // The rows sit around the 26-byte limit. With 24 letters and the euro sign the name would reach
  // 27 bytes, so the sign is dropped whole and 24 remain; with 22 letters and the 4-byte character
  // it is exactly 26 and stays.
  const Case cases[] = {
      {std::string(40, 'a'), std::string(26, 'a')},
      {std::string(26, 'b'), std::string(26, 'b')},
      {twentyE, twentyE.substr(0, 26)},
      {std::string(25, 'c') + e, std::string(25, 'c')},  // 27 bytes: é goes
      {std::string(24, 'd') + euro, std::string(24, 'd')},                    // 27 bytes
      {std::string(23, 'f') + euro + "g", std::string(23, 'f') + euro},         // 27 bytes
      {std::string(24, 'h') + smile, std::string(24, 'h')},  // the pair goes whole
      {std::string(22, 'i') + smile, std::string(22, 'i') + smile},  // exactly 26
      {"", ""},
  };
  for (const auto& c : cases) {
    CStringRef unique = named(c.name)->uniqueName();
    EXPECT_EQ(text(unique), c.kept + "-" + kID) << c.name;
    EXPECT_LE(unique->getUTF8Length(), 63u);
  }
  // The loop only sets an upper bound. These two names must fill the label completely: 26 + 1 + 36
  // = 63.
  EXPECT_EQ(named(std::string(40, 'a'))->uniqueName()->getUTF8Length(), 63u);
  EXPECT_EQ(named(twentyE)->uniqueName()->getUTF8Length(), 63u);
  CAdvertisement nothing;
  EXPECT_EQ(text(nothing.uniqueName()), "-");  // null name and ID count as empty

  // A name far beyond the label: cut in one step (this once took seconds), on a character
  // boundary.
  std::string huge;
  for (int i = 0; i < 50'000; ++i) huge += e;  // 100,000 bytes
  const CStringRef unique = named(huge)->uniqueName();
  // The result equals that of the 40-byte name above, as nothing past the first 26 bytes has any
  // influence.
  EXPECT_EQ(text(unique), twentyE.substr(0, 26) + "-" + kID);

}

TEST(CAdvertisement, ParseUniqueName) {
  // An empty optional stands for an output that must be null, which is different from an empty
  // string.
  struct Case { std::string unique; std::optional<std::string> name; std::optional<std::string> id; };
  const std::string uuid = text(ostrix::CUUID::NewString());
  // An ID is recognised at the end of the text by its length of 36 and its hyphen positions. In
  // the "x" row the one character in front of it takes the separator's place and is dropped, so no
  // name is left. The row of z's has the right length but no hyphens there, so the whole text
  // counts as the name.
  const Case cases[] = {
      {"renderer-" + uuid, "renderer", uuid},
      {text(named(std::string(40, 'a'))->uniqueName()), std::string(26, 'a'), kID},
      {"my-render-service", "my-render-service", std::nullopt},
      {uuid, std::nullopt, uuid},
      {"-" + uuid, std::nullopt, uuid},
      {"", std::nullopt, std::nullopt},
      {"x" + uuid, std::nullopt, uuid},  // nothing but the hyphens is checked
      {"ab-" + std::string(36, 'z'), "ab-" + std::string(36, 'z'), std::nullopt},
  };
  for (const auto& c : cases) {
    // Both outputs start with old values, so a part that is not found must be set to null and not
    // merely left alone.
    CStringRef name = CSTR("stale"), id = CSTR("stale");
    IAdvertisement::parseUniqueName(CSTR(c.unique), name, id);
    EXPECT_EQ(name ? std::optional<std::string>(text(name)) : std::nullopt, c.name) << c.unique;
    EXPECT_EQ(id ? std::optional<std::string>(text(id)) : std::nullopt, c.id) << c.unique;
  }
  // A name made of several-byte characters comes back whole.
  CAdvertisementRef ad = named("r\xC3\xA9nderer \xF0\x9F\x98\x80");
  CStringRef name, id;
  IAdvertisement::parseUniqueName(ad->uniqueName(), name, id);
  EXPECT_EQ(text(name), "r\xC3\xA9nderer \xF0\x9F\x98\x80");
  EXPECT_EQ(text(id), kID);
}

TEST(CAdvertisement, ParseAddressURL) {
  CStringRef scheme, host;
  unsigned short port = 0;
  // The groups of this host are separated by dots, so the one colon after the scheme is that of
  // the port.
  IAdvertisement::parseAddressURL(CURL::New("tcp://fe80.0.0.0.203.93ff.fe4b.7c3e:7000"), scheme, host, port);
  EXPECT_EQ(text(scheme), "tcp");
  EXPECT_EQ(text(host), "fe80.0.0.0.203.93ff.fe4b.7c3e");
  EXPECT_EQ(port, 7000);
  IAdvertisement::parseAddressURL(CURL::New("mach://renderer"), scheme, host, port);
  EXPECT_EQ(text(scheme), "mach");
  // The variable still held 7000 from the previous call, so a URL without a port has to write 0.
  EXPECT_EQ(port, 0);
  // One URL that cannot be split and one null reference; the message shows the null one as empty
  // quotes.
  for (CURLRef bad : {CURL::New("not a url"), CURLRef()}) {
    // Set again for each input so that the check after the catch can show that a failed call
    // leaves the scheme as it was.
    scheme = CSTR("s");
    try {
      IAdvertisement::parseAddressURL(bad, scheme, host, port);
      ADD_FAILURE() << "accepted";
    } catch (const ostrix::CParamException& e) {
      EXPECT_EQ(e.message(), std::string("service address url cannot be decomposed (bad url format) = '") +
                                 (bad ? "not a url" : "") + "'");
    }
    EXPECT_EQ(text(scheme), "s");
  }
}

TEST(CAdvertisement, VersionsAndProtocolSupport) {
  int major = 0, minor = 0;
  IAdvertisement::getCurVersion(major, minor);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 1);
  EXPECT_EQ(text(IAdvertisement::curVersion()), "2.1");
  struct Case { const char* xml; bool ipv6; };
  // IPv6 begins at 2.1, and the major number counts first: 2.0 is too old, while 3.0 qualifies
  // despite its minor 0. A missing or unreadable version is treated as too old.
  const Case cases[] = {{"<ad/>", false}, {"<ad ver=\"1.9\"/>", false}, {"<ad ver=\"2.0\"/>", false},
                        {"<ad ver=\"2.1\"/>", true}, {"<ad ver=\"2.7\"/>", true},
                        {"<ad ver=\"3.0\"/>", true}, {"<ad ver=\"junk\"/>", false}};
  for (const auto& c : cases) {
    CAdvertisement ad(CSTR(c.xml));
    EXPECT_EQ(ad.isSupported(CSTR("ipv6")), c.ipv6) << c.xml;
    EXPECT_TRUE(ad.isSupported(CSTR("ipv4"))) << c.xml;
    EXPECT_FALSE(ad.isSupported(CSTR("appletalk"))) << c.xml;
    // Protocol names are matched with case, and a null name is simply unsupported, not an error.
    EXPECT_FALSE(ad.isSupported(CSTR("IPV4"))) << c.xml;
    EXPECT_FALSE(ad.isSupported(CStringRef())) << c.xml;
  }
  EXPECT_TRUE(CAdvertisement().isSupported(CSTR("ipv6")));
}

TEST(CAdvertisement, EqualityIgnoresProtocolInfoScopeFlagsAndVersion) {
  CAdvertisementRef a = fullRecord();
  // Starts as an equal record read from text; each property that equality ignores is then set to
  // something else.
  CAdvertisementRef b(new CAdvertisement(a->toXMLString(false)));
  b->setServiceNetProtocolInfo(CSTR("ipv6"));
  b->setScope(kAdScopeLocal);
  b->setRepeatFlag(false);
  b->setRemovalFlag(true);
  b->setVersion(1, 0);
  EXPECT_TRUE(*a == *b);
  EXPECT_FALSE(*a != *b);

  using Change = void (*)(CAdvertisement&);
  // One entry for each property that equality compares. A property added to the comparison needs
  // an entry here, or nothing notices when it is left out.
  const Change changes[] = {
      [](CAdvertisement& ad) { ad.setServiceID(CSTR("other")); },
      [](CAdvertisement& ad) { ad.setServiceName(CSTR("other")); },
      [](CAdvertisement& ad) { ad.setServiceKind(CSTR("other")); },
      [](CAdvertisement& ad) { ad.setServiceDescription(CSTR("other")); },
      [](CAdvertisement& ad) { ad.setServiceHost(CSTR("other")); },
      [](CAdvertisement& ad) { ad.setServiceData(CSTR("other")); },
      [](CAdvertisement& ad) { ad.setServiceSessionID(CSTR("other")); },
      [](CAdvertisement& ad) { ad.setServiceStatus(1); },
      [](CAdvertisement& ad) { ad.setServiceAddress(CURL::New("tcp://10.0.0.5:7001")); },
      [](CAdvertisement& ad) { ad.setServiceSingleUserMode(false); },
      [](CAdvertisement& ad) { ad.setServiceSingleUserID(1); },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    // A new copy in each round, so exactly one property differs and the index in the message names
    // the guilty one.
    CAdvertisement changed(a->toXMLString(false));
    changes[i](changed);
    EXPECT_TRUE(*a != changed) << "change " << i;
  }
  // Null and empty strings are the same.
  CAdvertisement nullKind, emptyKind;
  emptyKind.setServiceKind(CSTR(""));
  // An address with empty text must equal an address that was never set, just as with the kind.
  emptyKind.setServiceAddress(CURL::New(""));
  EXPECT_TRUE(nullKind == emptyKind);
}

TEST(CAdvertisement, RemovalAndRepeatRecordsCarryOnlyIDAndFlag) {
  CAdvertisement removal(CSTR(kRemovedAdvertisementXMLSchema));
  removal.setRemovalFlag(true);
  removal.setServiceID(CSTR(kID));
  CAdvertisement received(removal.toXMLString(false));
  EXPECT_TRUE(received.removalFlag());
  EXPECT_FALSE(received.repeatFlag());
  EXPECT_EQ(text(received.serviceID()), kID);
  // The removal text has no ver attribute, so the receiver sees 1.0. Versions of such records
  // therefore say nothing about the sender.
  EXPECT_EQ(versionOf(received), std::make_pair(1, 0));
  // The exact text proves that nothing else is sent. The ID comes first although the flag was set
  // before it.
  EXPECT_EQ(text(received.toXMLString(false)), std::string("<ad id=\"") + kID + "\" del=\"y\"/>");

  CAdvertisement repeat(CSTR(kRepeatedAdvertisementXMLSchema));
  repeat.setRepeatFlag(true);
  repeat.setServiceID(CSTR(kID));
  CAdvertisement again(repeat.toXMLString(true));
  EXPECT_FALSE(again.removalFlag());
  EXPECT_TRUE(again.repeatFlag());
  EXPECT_EQ(text(again.toXMLString(false)), std::string("<ad id=\"") + kID + "\" rep=\"y\"/>");
}

// Runs each test with its own configuration file, selected through the environment.
class DefaultAdKind : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("KAVRA_CONFIG");
    // Copied into a string because later setenv calls may invalidate the pointer from getenv. The
    // optional stays empty if the variable was not set, which TearDown must tell apart from an
    // empty value.
    if (old) _saved = old;
    _path = testing::TempDir() + "kavra-h4-adkind.conf";
  }
  // Runs even after a failed assertion, so the changed variable cannot leak into later tests.
  void TearDown() override {
    if (_saved) setenv("KAVRA_CONFIG", _saved->c_str(), 1);
    else unsetenv("KAVRA_CONFIG");
    std::remove(_path.c_str());
  }
  IAdvertisement::AdvertisementKind kindFor(const std::string& content) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read. Each call overwrites the earlier content.
    std::ofstream(_path) << content;
    setenv("KAVRA_CONFIG", _path.c_str(), 1);
    return IAdvertisement::readDefaultAdKind();
  }

  std::optional<std::string> _saved;
  std::string _path;
};

TEST_F(DefaultAdKind, ComesFromTheAdvertisingMethod) {
  EXPECT_EQ(kindFor("advertising-method = 1\n"), IAdvertisement::kDNCAdKind);
  EXPECT_EQ(kindFor("# multicast\nadvertising-method = 2\n"), IAdvertisement::kMulticastAdKind);
  // Zero, an unknown number, a file without the setting and a file that does not exist all lead to
  // the same transport.
  EXPECT_EQ(kindFor("advertising-method = 0\n"), IAdvertisement::kQuorlisAdKind);
  EXPECT_EQ(kindFor("advertising-method = 7\n"), IAdvertisement::kQuorlisAdKind);
  EXPECT_EQ(kindFor("# nothing set\n"), IAdvertisement::kQuorlisAdKind);
  // This path is never created, so the read finds no file.
  setenv("KAVRA_CONFIG", (_path + ".missing").c_str(), 1);
  EXPECT_EQ(IAdvertisement::readDefaultAdKind(), IAdvertisement::kQuorlisAdKind);
  // The value the library read when it was loaded is one of the three transports.
  EXPECT_NE(IAdvertisement::kDefaultAdvertisementKind, IAdvertisement::kDefaultAdKind);
}
