// The progress record of a service, read-only: what the service is doing now, as two codes, a
// completion percentage, an estimate of the seconds left and seven texts naming the work.
#pragma once

#include <cstdint>

#include "Ostrix/CString.h"
#include "Ostrix/IXMLObject.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

class IDOServiceStatus;
// May be null: a service without a current activity has no record.
using IDOServiceStatusRef = ostrix::TSharedRef<IDOServiceStatus>;

// A record is one <service-status .../> element (CDOServiceStatus writes and reads it). The
// library gives the codes no meaning of its own: it stores, copies and transmits every signed
// 32-bit value unchanged; 0 is what a missing attribute reads as.
//
// Thread safety: a record takes no lock; callers that change one record while other threads
// read it serialise that use themselves.
class KAVRA_EXPORT IDOServiceStatus : public ostrix::IXMLObject {
 public:
  // The state and stage codes; their values belong to the services that publish records.
  enum State : std::int32_t {};
  enum Stage : std::int32_t {};

  ~IDOServiceStatus() override = default;

  virtual State state() const = 0;
  virtual Stage stage() const = 0;
  // Any value, as it was set (no range is enforced).
  virtual double percentComplete() const = 0;
  virtual double secondsRemaining() const = 0;
  // The texts are shared with the record, not copied; each may be null.
  virtual ostrix::CStringRef displayMessage() const = 0;
  virtual ostrix::CStringRef requestName() const = 0;
  virtual ostrix::CStringRef requestDescription() const = 0;
  virtual ostrix::CStringRef batchName() const = 0;
  virtual ostrix::CStringRef jobName() const = 0;
  virtual ostrix::CStringRef targetName() const = 0;
  virtual ostrix::CStringRef segmentName() const = 0;

 protected:
  IDOServiceStatus() = default;
  IDOServiceStatus(const IDOServiceStatus&) = default;
  IDOServiceStatus& operator=(const IDOServiceStatus&) = default;
};

}  // namespace kavra
