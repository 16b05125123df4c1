/*
 * Turns the progress record of a service into a single XML element and back. Writing parses a
 * constant template into a new document, fills in the attributes of its element and copies out
 * either the element or the whole document. Reading looks for the element first and touches the
 * fields only once it is found, so a text without a record changes nothing. Both directions use
 * the same name constants, and small helpers convert codes and doubles, the doubles being rounded
 * to six decimals on the way out.
 */
#include "DOService/CDOServiceStatus.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include "Ostrix/CException.h"
#include "Ostrix/CXMLAttributePair.h"
#include "Ostrix/CXMLService.h"

using ostrix::CStringRef;
using ostrix::CXMLAttributePair;
using ostrix::CXMLService;
using ostrix::CXMLServiceRef;

namespace kavra {
namespace {

// Has to match the element name in kTemplate: toXMLString uses the child found under this name
// without checking for null.
const CStringRef kEntityName = ostrix::CSTR("service-status");
// These names serve both writing and reading and repeat the ones in kTemplate. Changing one here
// makes records written earlier read as if that attribute were missing.
const CStringRef kStateAttributeName = ostrix::CSTR("state");
const CStringRef kStageAttributeName = ostrix::CSTR("stage");
const CStringRef kPercentCompleteAttributeName = ostrix::CSTR("percentComplete");
const CStringRef kSecondsRemainingAttributeName = ostrix::CSTR("secondsRemaining");
const CStringRef kDisplayMessageAttributeName = ostrix::CSTR("displayMessage");
const CStringRef kRequestNameAttributeName = ostrix::CSTR("requestName");
const CStringRef kRequestDescriptionAttributeName = ostrix::CSTR("requestDescription");
const CStringRef kBatchNameAttributeName = ostrix::CSTR("batchName");
const CStringRef kJobNameAttributeName = ostrix::CSTR("jobName");
const CStringRef kTargetNameAttributeName = ostrix::CSTR("targetName");
const CStringRef kSegmentNameAttributeName = ostrix::CSTR("segmentName");

// Every record is written by filling in this document.
constexpr char kTemplate[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?> \t\t"
    "<service-status state=\"\" stage=\"\" percentComplete=\"\" secondsRemaining=\"\" \t\t "
    "displayMessage=\"\" requestName=\"\" requestDescription=\"\" \t\t "
    "batchName=\"\" jobName=\"\" targetName=\"\" segmentName=\"\"/>";
// The terminating null counts in sizeof, hence the 1 taken off. The tabs and blanks between the
// attributes are part of the length, so an edit to the spacing also stops the build.
static_assert(sizeof(kTemplate) - 1 == 246, "the record's template is 246 characters");

CStringRef formatCode(std::int32_t code) { return ostrix::CString::sprintf("%d", code); }

// As "%lf" writes it in the C locale, whatever locale the process has chosen, so that every
// reader finds the decimal point.
CStringRef formatDouble(double value) {
  char buffer[400];  // the longest fixed-point double (DBL_MAX) has 309 digits before the point
  // Six decimals are kept: 12.5 becomes "12.500000" and 0.0000004 becomes "0.000000", so a value
  // read back may differ slightly from the one written. The longest result has a sign, 309 digits,
  // the point and 6 decimals, 317 characters, which fits the buffer.
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
  // Taken only if the buffer were too small; unlike to_chars, this call follows the locale of the
  // process.
  if (error != std::errc()) return ostrix::CString::sprintf("%lf", value);
  // to_chars writes no terminating null, so the string is built from the end pointer it returned.
  return ostrix::CSTR(std::string(buffer, end));
}

// A code is a signed 32-bit number; anything else reads as the value of a missing attribute.
std::int32_t readCode(const CXMLService& element, const CStringRef& name) {
  long value = element.getAttributeValueAsLong(name, 0);
  // Where long has 64 bits, the cast alone would cut 4294967297 down to 1; this check makes it 0,
  // while 2147483647 passes unchanged.
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max())
    return 0;
  return static_cast<std::int32_t>(value);
}

// The record's element in `xml`, or null when the text is null, is not XML or holds no record.
CXMLServiceRef findRecordElement(const CStringRef& xml) {
  if (!xml) return nullptr;
  CXMLServiceRef document;
  try {
    // The declaration is added only where it is missing, so both forms that toXMLString writes can
    // be read.
    document = new CXMLService(CXMLService::AddHeaderIfMissing(xml));
  } catch (const ostrix::CException&) {
    return nullptr;  // not well-formed, too large, or with a document type declaration
  }
  return document->getChildByName(kEntityName);
}

}  // namespace

// Takes the values as they are, with no range check: a percentage above 100 or a negative number
// of seconds is kept and written out.
CDOServiceStatus::CDOServiceStatus(State state, Stage stage, double percentComplete,
                                   double secondsRemaining, const CStringRef& displayMessage,
                                   const CStringRef& requestName,
                                   const CStringRef& requestDescription,
                                   const CStringRef& batchName, const CStringRef& jobName,
                                   const CStringRef& targetName, const CStringRef& segmentName)
    : _state(state),
      _stage(stage),
      _percentComplete(percentComplete),
      _secondsRemaining(secondsRemaining),
      _displayMessage(displayMessage),
      _requestName(requestName),
      _requestDescription(requestDescription),
      _batchName(batchName),
      _jobName(jobName),
      _targetName(targetName),
      _segmentName(segmentName) {}

CStringRef CDOServiceStatus::entityName() const { return kEntityName; }

CStringRef CDOServiceStatus::toXMLString(bool withHeader) const {
  // Parsed anew on each call, so the attributes filled in below belong to this text alone and no
  // earlier record shows through.
  CXMLServiceRef document(new CXMLService(kTemplate));
  CXMLServiceRef element = document->getChildByName(entityName());
  element->replaceAttributes({
      CXMLAttributePair(kStateAttributeName, formatCode(_state)),
      CXMLAttributePair(kStageAttributeName, formatCode(_stage)),
      CXMLAttributePair(kPercentCompleteAttributeName, formatDouble(_percentComplete)),
      CXMLAttributePair(kSecondsRemainingAttributeName, formatDouble(_secondsRemaining)),
      CXMLAttributePair(kDisplayMessageAttributeName, _displayMessage),
      CXMLAttributePair(kRequestNameAttributeName, _requestName),
      CXMLAttributePair(kRequestDescriptionAttributeName, _requestDescription),
      CXMLAttributePair(kBatchNameAttributeName, _batchName),
      CXMLAttributePair(kJobNameAttributeName, _jobName),
      CXMLAttributePair(kTargetNameAttributeName, _targetName),
      CXMLAttributePair(kSegmentNameAttributeName, _segmentName),
  });
  // The declaration belongs to the document, not to the element, so the choice of what to copy
  // decides whether it appears.
  return withHeader ? document->copyToCString() : element->copyToCString();
}

void CDOServiceStatus::fromXMLString(const CStringRef& xml) {
  CXMLServiceRef element = findRecordElement(xml);
  if (!element) return;  // nothing to read: the record stays as it was
  // From here on every field is overwritten, none merged with its old value: <service-status
  // state="2"/> gives state 2, stage 0, both doubles 0.0 and seven null texts.
  _state = State(readCode(*element, kStateAttributeName));
  _stage = Stage(readCode(*element, kStageAttributeName));
  _percentComplete = element->getAttributeValueAsDouble(kPercentCompleteAttributeName, 0.0);
  _secondsRemaining = element->getAttributeValueAsDouble(kSecondsRemainingAttributeName, 0.0);
  // The null default lets a missing text attribute read as a null text rather than an empty one.
  _displayMessage = element->getAttributeValueAsString(kDisplayMessageAttributeName, nullptr);
  _requestName = element->getAttributeValueAsString(kRequestNameAttributeName, nullptr);
  _requestDescription =
      element->getAttributeValueAsString(kRequestDescriptionAttributeName, nullptr);
  _batchName = element->getAttributeValueAsString(kBatchNameAttributeName, nullptr);
  _jobName = element->getAttributeValueAsString(kJobNameAttributeName, nullptr);
  _targetName = element->getAttributeValueAsString(kTargetNameAttributeName, nullptr);
  _segmentName = element->getAttributeValueAsString(kSegmentNameAttributeName, nullptr);
}

}  // namespace kavra
