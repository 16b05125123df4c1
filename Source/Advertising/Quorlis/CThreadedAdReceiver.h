// The part that the DNS-SD receivers share: a receiver whose browsers live on a receiving
// thread of its own (CReceivingThread), started and stopped by control codes.
#pragma once

#include <string>

#include "Advertising/CAdReceiver.h"
#include "Advertising/Quorlis/CReceivingThread.h"

namespace kavra {

// No timing (event-driven, no aging). Every public operation may be called from any thread.
class CThreadedAdReceiver : public CAdReceiver {
 public:
  // Switches receiving on, then starts the browsers on the receiving thread (they start after
  // this returns). Nothing while receiving.
  void startReceiving() override;
  // Stops the browsers and every resolution, then drops every record without telling the
  // listeners. With `wait`, returns once the browsers have stopped. Nothing while not
  // receiving.
  void stopReceiving(bool wait) override;

 protected:
  explicit CThreadedAdReceiver(unsigned long scope) : CAdReceiver(scope, 0.0, 0.0) {}

  // The receiving thread, which the transport owns.
  virtual CReceivingThread& thread() const noexcept = 0;
  // The transport's destructor calls this first: stops receiving (waiting), then ends the
  // receiving thread. Never throws.
  void endThread() noexcept;
  // The address of the record stored under `serviceID`: the address in use of the service
  // that stored it, for its next resolution (CRAdReceiver2::addressOrder); empty when none.
  std::string storedAddress(const ostrix::CStringRef& serviceID) const;
};

}  // namespace kavra
