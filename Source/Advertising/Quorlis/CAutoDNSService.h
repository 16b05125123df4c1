// The sole owner of one DNS-SD activity (a registration, a browse or a resolution): ends it
// when it is replaced or destroyed, so that exactly one owner deallocates a reference.
#pragma once

#include "Platform/CRunLoop.h"
#include "Platform/DNSServiceDiscovery.h"

namespace kavra {

// Ownership moves like an auto-pointer: copying or assigning from another CAutoDNSService takes
// its reference over and empties it. Not synchronised: its owner's lock guards it.
class CAutoDNSService {
 public:
  CAutoDNSService() noexcept = default;
  // Takes `ref` and attaches it (activate). Throws as activate.
  explicit CAutoDNSService(dns_service_discovery_ref ref);
  // Take over `other`'s reference; `other` is emptied (release).
  CAutoDNSService(CAutoDNSService& other) noexcept;
  CAutoDNSService& operator=(CAutoDNSService& other) noexcept;
  // Ends the current activity (cleanup), then takes `ref` and attaches it. Assigning null
  // therefore just ends the current activity. Throws as activate.
  CAutoDNSService& operator=(dns_service_discovery_ref ref);
  // Ends the activity.
  ~CAutoDNSService();

  // The owned reference, null when none.
  operator dns_service_discovery_ref() const noexcept { return _dnsRef; }

  // Forgets the reference without ending its activity.
  void release() noexcept;
  // Checks that the reference's replies come to a run loop and remembers that loop. Throws
  // CNullPointerException "Error: _runLoopSource is null!" (after deallocating the reference)
  // when they do not.
  void activate();
  // Deallocates the reference: no reply for it arrives once this returns.
  void cleanup() noexcept;

  // The run loop on which the replies arrive; null when there is no activity.
  const CRunLoopRef& runLoop() const noexcept { return _runLoop; }

 private:
  dns_service_discovery_ref _dnsRef = nullptr;
  CRunLoopRef _runLoop;
};

}  // namespace kavra
