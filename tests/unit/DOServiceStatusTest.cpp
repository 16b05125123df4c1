// The service status record: its XML form, reading it back, and what it does with texts that
// hold no record.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "DOService/CDOServiceStatus.h"
#include "Ostrix/CXMLService.h"
#include "support/TestRecords.h"

using kavra::CDOServiceStatus;
using kavra::CDOServiceStatusRef;
using kavra::IDOServiceStatus;
using ostrix::CSTR;
using ostrix::CStringRef;

namespace {

using State = IDOServiceStatus::State;
using Stage = IDOServiceStatus::Stage;

// The casts let a test use any int as a code. Texts other than the message are null, and so is the
// message when it is left out: CSTR of a null pointer gives a null reference, which shows as
// <null> in fields().
CDOServiceStatusRef makeRecord(int state, int stage, double percent, double seconds,
                               const char* message = nullptr) {
  return new CDOServiceStatus(State(state), Stage(stage), percent, seconds, CSTR(message), nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Each field gets a value that differs from its default and from the other fields, so a field that
// is reset, skipped or swapped shows up in fields(). 55.25 and 120.5 are exact in binary, so they
// print as 55.250000 and 120.500000.
CDOServiceStatusRef makeFullRecord() {
  return new CDOServiceStatus(State(7), Stage(-3), 55.25, 120.5, CSTR("display"), CSTR("request"),
                              CSTR("request description"), CSTR("batch"), CSTR("job"),
                              CSTR("target"), CSTR("segment"));
}

using kavra::test::text;

// The eleven fields as one comparable line.
std::string fields(const IDOServiceStatus& r) {
  // std::to_string prints a double with six decimals, so differences beyond the sixth decimal are
  // invisible here. A null text prints as <null> and an empty one as nothing between the bars,
  // which keeps the two apart.
  return std::to_string(r.state()) + "|" + std::to_string(r.stage()) + "|" +
         std::to_string(r.percentComplete()) + "|" + std::to_string(r.secondsRemaining()) + "|" +
         text(r.displayMessage()) + "|" + text(r.requestName()) + "|" +
         text(r.requestDescription()) + "|" + text(r.batchName()) + "|" + text(r.jobName()) + "|" +
         text(r.targetName()) + "|" + text(r.segmentName());
}

// The sequence in which toXMLString writes the attributes, and the same sequence that fields()
// uses.
const char* const kAttributeOrder[] = {
    "state",          "stage",       "percentComplete",    "secondsRemaining",
    "displayMessage", "requestName", "requestDescription", "batchName",
    "jobName",        "targetName",  "segmentName"};

}  // namespace

TEST(DOServiceStatus, ElementAloneCarriesElevenAttributesInTemplateOrder) {
  CStringRef xml = makeRecord(1, 2, 12.5, 30.0, "Copying")->toXMLString(false);
  // Comparing the whole string pins the order, the quoting and the self-closing form. It also
  // shows that null texts are written as empty attributes instead of being dropped.
  EXPECT_EQ(xml->getStringRef(),
            "<service-status state=\"1\" stage=\"2\" percentComplete=\"12.500000\" "
            "secondsRemaining=\"30.000000\" displayMessage=\"Copying\" requestName=\"\" "
            "requestDescription=\"\" batchName=\"\" jobName=\"\" targetName=\"\" "
            "segmentName=\"\"/>");

  // The parsed object stands for the document, not for its root, so even a lone element has to be
  // fetched as a child.
  ostrix::CXMLService element(xml);
  ostrix::CXMLServiceRef record = element.getChildByName("service-status");
  ASSERT_TRUE(record);
  auto attributes = record->getAttributes();
  // This check must stop the test, because the loop below uses the attribute index on
  // kAttributeOrder and a longer list would read past its end.
  ASSERT_EQ(attributes.size(), std::size(kAttributeOrder));
  for (std::size_t i = 0; i < attributes.size(); ++i)
    EXPECT_EQ(attributes[i].getName()->getStringRef(), kAttributeOrder[i]) << i;
}

TEST(DOServiceStatus, WithHeaderGivesTheWholeDocument) {
  CDOServiceStatusRef record = makeRecord(1, 2, 12.5, 30.0, "Copying");
  // Both forms come from the same record, so the only difference can be the header, which is
  // followed by the element with nothing in between.
  std::string element = record->toXMLString(false)->getStringRef();
  std::string document = record->toXMLString(true)->getStringRef();
  EXPECT_EQ(document, std::string(ostrix::CXMLService::kDocumentHeader) + element);
}

TEST(DOServiceStatus, NumbersAreWrittenAsPercentDAndPercentLf) {
  struct Case {
    int state;
    double percent;
    const char* stateText;
    const char* percentText;
  };
  // The percent values probe the rounding to six decimals: 0.0000004 falls to 0.000000, while
  // 0.0000005000001 lies just above the half and rises to 0.000001. 1e20 is exactly representable
  // as a double, so all its digits are predictable and no exponent may appear.
  const Case cases[] = {
      {-1, 0.0, "-1", "0.000000"},
      {0, 100.0, "0", "100.000000"},
      {INT_MAX, -0.5, "2147483647", "-0.500000"},
      {INT_MIN, 0.0000004, "-2147483648", "0.000000"},
      {42, 0.0000005000001, "42", "0.000001"},
      {3, 123456789.125, "3", "123456789.125000"},
      {5, 1e20, "5", "100000000000000000000.000000"},
  };
  for (const auto& c : cases) {
    CStringRef xml = makeRecord(c.state, 0, c.percent, 0.0)->toXMLString(false);
    ostrix::CXMLService document(xml);
    auto element = document.getChildByName("service-status");
    ASSERT_TRUE(element);
    EXPECT_EQ(text(element->getAttributeValueAsString("state", nullptr)), c.stateText);
    EXPECT_EQ(text(element->getAttributeValueAsString("percentComplete", nullptr)), c.percentText);
    EXPECT_EQ(text(element->getAttributeValueAsString("secondsRemaining", nullptr)), "0.000000");
  }
}

TEST(DOServiceStatus, ReadingOverwritesEveryFieldMissingAttributesIncluded) {
  // The accepted forms are a bare element, one after an XML declaration, and one after leading
  // blanks with an unknown attribute and a separate end tag. The unknown attribute is ignored.
  for (const char* xml :
       {"<service-status state=\"3\"/>", "<?xml version=\"1.0\"?><service-status state=\"3\"/>",
        "  <service-status state=\"3\" unknown=\"x\"></service-status>"}) {
    // Starting from a full record makes any value that survives the reading visible.
    CDOServiceStatusRef record = makeFullRecord();
    record->fromXMLString(CSTR(xml));
    // A missing number becomes 0 and a missing text becomes null. That differs from an attribute
    // that is present but empty, which reads as the empty text.
    EXPECT_EQ(fields(*record),
              "3|0|0.000000|0.000000|<null>|<null>|<null>|<null>|<null>|"
              "<null>|<null>")
        << xml;
  }
}

TEST(DOServiceStatus, RoundTripKeepsCodesTextsAndSixDecimals) {
  // The texts cover characters that XML must escape, UTF-8 sequences of two and four bytes, and
  // leading, trailing and doubled blanks. The job name is null and the target name empty, to show
  // that the written form cannot tell them apart.
  CDOServiceStatusRef source = new CDOServiceStatus(
      State(-7), Stage(INT_MAX), 1.23456789, -98.7654321, CSTR("a & b < c > \"d\" 'e'"),
      CSTR("caf\xC3\xA9 \xF0\x9F\x98\x80"), CSTR("  two  blanks  "), CSTR("batch"), nullptr,
      CSTR(""), CSTR("segment/1"));
  CDOServiceStatusRef copy = makeRecord(0, 0, 0.0, 0.0);
  copy->fromXMLString(source->toXMLString(false));

  EXPECT_EQ(copy->state(), -7);
  EXPECT_EQ(copy->stage(), INT_MAX);
  // The value that returns is the written one, not the original: 1.23456789 was written as
  // 1.234568, and -98.7654321 as -98.765432.
  EXPECT_DOUBLE_EQ(copy->percentComplete(), 1.234568);
  EXPECT_DOUBLE_EQ(copy->secondsRemaining(), -98.765432);
  EXPECT_EQ(text(copy->displayMessage()), "a & b < c > \"d\" 'e'");
  EXPECT_EQ(text(copy->requestName()), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(text(copy->requestDescription()), "  two  blanks  ");
  EXPECT_EQ(text(copy->batchName()), "batch");
  // A null text is written as the empty value and reads back as the empty text.
  EXPECT_EQ(text(copy->jobName()), "");
  EXPECT_EQ(text(copy->targetName()), "");
  EXPECT_EQ(text(copy->segmentName()), "segment/1");

  // The document form reads back the same way.
  CDOServiceStatusRef fromDocument = makeRecord(0, 0, 0.0, 0.0);
  fromDocument->fromXMLString(source->toXMLString(true));
  EXPECT_EQ(fields(*fromDocument), fields(*copy));
}

TEST(DOServiceStatus, CodesThatAreNotSigned32BitNumbersReadAsZero) {
  struct Case {
    const char* xml;
    int state;
    int stage;
  };
  // A code outside the int range becomes 0 and is not clamped: 2147483648 is one above INT_MAX and
  // gives 0, while 2147483647 is kept. Blanks around a number are accepted, so " 12 " gives 12;
  // letters and an empty value give 0.
  const Case cases[] = {
      {"<service-status state=\"2147483648\" stage=\"-2147483649\"/>", 0, 0},
      {"<service-status state=\"-2147483648\" stage=\"2147483647\"/>", INT_MIN, INT_MAX},
      {"<service-status state=\"abc\" stage=\" 12 \"/>", 0, 12},
      {"<service-status state=\"99999999999999999999999\" stage=\"\"/>", 0, 0},
  };
  for (const auto& c : cases) {
    // The record begins with state 7 and stage -3, so a 0 afterwards was written by the reading
    // and is not a leftover.
    CDOServiceStatusRef record = makeFullRecord();
    record->fromXMLString(CSTR(c.xml));
    EXPECT_EQ(record->state(), c.state) << c.xml;
    EXPECT_EQ(record->stage(), c.stage) << c.xml;
  }
}

// A text without a record — the empty text a service without an activity answers, a null
// text, another document, or text that is not XML — leaves the record as it was.
TEST(DOServiceStatus, TextWithoutARecordLeavesEveryFieldAsItWas) {
  // The record counts only as the root element, so one nested in another element is not found. An
  // unfinished tag and a text with a DOCTYPE are treated as holding no record either, even though
  // the element's name and state can be seen in them.
  const char* const texts[] = {
      "",
      "   ",
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>",
      "<other state=\"3\"/>",
      "<outer><service-status state=\"3\"/></outer>",
      "<service-status state=\"3\"",
      "not xml at all",
      "<!DOCTYPE service-status><service-status state=\"3\"/>",
  };
  // Every makeFullRecord() call gives equal fields, so one snapshot serves as the reference for
  // all the cases.
  const std::string before = fields(*makeFullRecord());
  for (const char* xml : texts) {
    CDOServiceStatusRef record = makeFullRecord();
    EXPECT_NO_THROW(record->fromXMLString(CSTR(xml))) << xml;
    EXPECT_EQ(fields(*record), before) << xml;
  }
  CDOServiceStatusRef record = makeFullRecord();
  // A null reference is a separate case from the empty text in the table, and it must not throw
  // either.
  EXPECT_NO_THROW(record->fromXMLString(nullptr));
  EXPECT_EQ(fields(*record), before);

  // The client's empty record stays empty.
  CDOServiceStatusRef empty = makeRecord(0, 0, 0.0, 0.0);
  empty->fromXMLString(CSTR(""));
  EXPECT_EQ(fields(*empty),
            "0|0|0.000000|0.000000|<null>|<null>|<null>|<null>|<null>|"
            "<null>|<null>");
}

TEST(DOServiceStatus, TextsAreSharedNotCopied) {
  CStringRef message = CSTR("shared");
  CStringRef job = CSTR("job");
  CDOServiceStatusRef record = new CDOServiceStatus(State(0), Stage(0), 0.0, 0.0, message, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr, nullptr);
  // Comparing the pointers, not the contents, proves that the record holds the very same string
  // object, whether it came through the constructor or through a setter.
  EXPECT_EQ(record->displayMessage().get(), message.get());
  record->setJobName(job);
  EXPECT_EQ(record->jobName().get(), job.get());
  EXPECT_TRUE(record->requestName().isNull());
}

TEST(DOServiceStatus, EachSetterReplacesItsOwnFieldOnly) {
  struct Case {
    const char* name;
    std::function<void(CDOServiceStatus&)> set;
    const char* expected;
  };
  // Each expected line is the full record with a single position changed, so a setter that touches
  // a neighbouring field fails its case. The display case also shows that a text can be set back
  // to null.
  const Case cases[] = {
      {"state", [](auto& r) { r.setState(State(1)); },
       "1|-3|55.250000|120.500000|display|request|request description|batch|job|target|segment"},
      {"stage", [](auto& r) { r.setStage(Stage(9)); },
       "7|9|55.250000|120.500000|display|request|request description|batch|job|target|segment"},
      {"percent", [](auto& r) { r.setPercentComplete(-1.0); },
       "7|-3|-1.000000|120.500000|display|request|request description|batch|job|target|segment"},
      {"seconds", [](auto& r) { r.setSecondsRemaining(2.0); },
       "7|-3|55.250000|2.000000|display|request|request description|batch|job|target|segment"},
      {"display", [](auto& r) { r.setDisplayMessage(nullptr); },
       "7|-3|55.250000|120.500000|<null>|request|request description|batch|job|target|segment"},
      {"request", [](auto& r) { r.setRequestName(CSTR("R")); },
       "7|-3|55.250000|120.500000|display|R|request description|batch|job|target|segment"},
      {"description", [](auto& r) { r.setRequestDescription(CSTR("D")); },
       "7|-3|55.250000|120.500000|display|request|D|batch|job|target|segment"},
      {"batch", [](auto& r) { r.setBatchName(CSTR("B")); },
       "7|-3|55.250000|120.500000|display|request|request description|B|job|target|segment"},
      {"job", [](auto& r) { r.setJobName(CSTR("J")); },
       "7|-3|55.250000|120.500000|display|request|request description|batch|J|target|segment"},
      {"target", [](auto& r) { r.setTargetName(CSTR("T")); },
       "7|-3|55.250000|120.500000|display|request|request description|batch|job|T|segment"},
      {"segment", [](auto& r) { r.setSegmentName(CSTR("S")); },
       "7|-3|55.250000|120.500000|display|request|request description|batch|job|target|S"},
  };
  for (const auto& c : cases) {
    // A fresh record per case keeps one setter's change out of the next comparison.
    CDOServiceStatusRef record = makeFullRecord();
    c.set(*record);
    EXPECT_EQ(fields(*record), c.expected) << c.name;
  }
}

TEST(DOServiceStatus, EntityNameIsServiceStatus) {
  EXPECT_EQ(text(makeRecord(0, 0, 0.0, 0.0)->entityName()), "service-status");
  EXPECT_EQ(text(makeFullRecord()->entityName()), "service-status");
  // The temporary reference ends with this statement, so asObject has to keep the record alive by
  // itself for the next line.
  ostrix::IXMLObjectRef asObject(makeFullRecord().get());
  EXPECT_EQ(text(asObject->entityName()), "service-status");
}
