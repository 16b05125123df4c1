// The progress record of a service: the only implementation of IDOServiceStatus, with setters,
// written and read as one <service-status .../> element.
#pragma once

#include "DOService/IDOServiceStatus.h"
#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

class CDOServiceStatus;
using CDOServiceStatusRef = ostrix::TSharedRef<CDOServiceStatus>;

// The element has eleven attributes, one per field, in field order: state, stage,
// percentComplete, secondsRemaining, displayMessage, requestName, requestDescription,
// batchName, jobName, targetName, segmentName. Codes are written as "%d" writes them, the two
// doubles as "%lf" writes them in the C locale ("12.500000"), texts as they are (a null text as
// the empty value), escaped by the XML service.
//
// Texts are shared, not copied: the constructor and the setters keep a new reference to the
// caller's string, and the accessors return one to the stored string.
//
// Thread safety: takes no lock (see IDOServiceStatus).
class KAVRA_EXPORT CDOServiceStatus : public IDOServiceStatus {
 public:
  // All eleven fields in field order. The empty record a client starts from is
  // CDOServiceStatus(State(0), Stage(0), 0.0, 0.0, nullptr x 7).
  CDOServiceStatus(State state, Stage stage, double percentComplete, double secondsRemaining,
                   const ostrix::CStringRef& displayMessage, const ostrix::CStringRef& requestName,
                   const ostrix::CStringRef& requestDescription,
                   const ostrix::CStringRef& batchName, const ostrix::CStringRef& jobName,
                   const ostrix::CStringRef& targetName, const ostrix::CStringRef& segmentName);
  ~CDOServiceStatus() override = default;

  // "service-status" for every record.
  ostrix::CStringRef entityName() const override;
  // The record as XML text, filled into a fresh copy of the record's template: the element
  // alone when `withHeader` is false (the form a service answers currentActivity with), the
  // whole document beginning with the XML declaration when it is true. Never fails on a record.
  ostrix::CStringRef toXMLString(bool withHeader) const override;
  // Overwrites all eleven fields from a text that holds a <service-status> element, with or
  // without the XML declaration; a missing attribute reads as 0, 0.0 or a null text, and a code
  // that is not a signed 32-bit number reads as 0. A text that has no such element (the empty
  // text a service without an activity answers, and a null text, included) or is not XML at all
  // leaves every field as it was; it throws nothing, so that reading what a service answered
  // always gives a record.
  void fromXMLString(const ostrix::CStringRef& xml) override;

  State state() const override { return _state; }
  Stage stage() const override { return _stage; }
  double percentComplete() const override { return _percentComplete; }
  double secondsRemaining() const override { return _secondsRemaining; }
  ostrix::CStringRef displayMessage() const override { return _displayMessage; }
  ostrix::CStringRef requestName() const override { return _requestName; }
  ostrix::CStringRef requestDescription() const override { return _requestDescription; }
  ostrix::CStringRef batchName() const override { return _batchName; }
  ostrix::CStringRef jobName() const override { return _jobName; }
  ostrix::CStringRef targetName() const override { return _targetName; }
  ostrix::CStringRef segmentName() const override { return _segmentName; }

  // Each replaces its own field and nothing else.
  virtual void setState(State state) { _state = state; }
  virtual void setStage(Stage stage) { _stage = stage; }
  virtual void setPercentComplete(double percent) { _percentComplete = percent; }
  virtual void setSecondsRemaining(double seconds) { _secondsRemaining = seconds; }
  virtual void setDisplayMessage(const ostrix::CStringRef& text) { _displayMessage = text; }
  virtual void setRequestName(const ostrix::CStringRef& text) { _requestName = text; }
  virtual void setRequestDescription(const ostrix::CStringRef& text) { _requestDescription = text; }
  virtual void setBatchName(const ostrix::CStringRef& text) { _batchName = text; }
  virtual void setJobName(const ostrix::CStringRef& text) { _jobName = text; }
  virtual void setTargetName(const ostrix::CStringRef& text) { _targetName = text; }
  virtual void setSegmentName(const ostrix::CStringRef& text) { _segmentName = text; }

 private:
  State _state;
  Stage _stage;
  double _percentComplete;
  double _secondsRemaining;
  ostrix::CStringRef _displayMessage;
  ostrix::CStringRef _requestName;
  ostrix::CStringRef _requestDescription;
  ostrix::CStringRef _batchName;
  ostrix::CStringRef _jobName;
  ostrix::CStringRef _targetName;
  ostrix::CStringRef _segmentName;
};

}  // namespace kavra
