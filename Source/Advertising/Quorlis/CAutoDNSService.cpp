// The owner of one DNS-SD activity.
#include "Advertising/Quorlis/CAutoDNSService.h"

#include <utility>

#include "Ostrix/CException.h"

namespace kavra {

CAutoDNSService::CAutoDNSService(dns_service_discovery_ref ref) : _dnsRef(ref) { activate(); }

CAutoDNSService::CAutoDNSService(CAutoDNSService& other) noexcept
    : _dnsRef(other._dnsRef), _runLoop(other._runLoop) {
  other.release();
}

CAutoDNSService& CAutoDNSService::operator=(CAutoDNSService& other) noexcept {
  if (&other == this) return *this;
  cleanup();
  _dnsRef = other._dnsRef;
  _runLoop = other._runLoop;
  other.release();
  return *this;
}

CAutoDNSService& CAutoDNSService::operator=(dns_service_discovery_ref ref) {
  cleanup();
  _dnsRef = ref;
  activate();
  return *this;
}

CAutoDNSService::~CAutoDNSService() { cleanup(); }

void CAutoDNSService::release() noexcept {
  _dnsRef = nullptr;
  _runLoop = nullptr;
}

void CAutoDNSService::activate() {
  if (!_dnsRef) return;
  // The platform attaches every reference to the run loop of the thread that made it; one
  // that is not on this thread's loop would send its replies where nobody expects them.
  if (!DNSServiceDiscoveryIsAttached(_dnsRef)) {
    cleanup();
    throw ostrix::CNullPointerException("Error: _runLoopSource is null!");
  }
  _runLoop = CRunLoop::current();
}

void CAutoDNSService::cleanup() noexcept {
  if (_dnsRef) DNSServiceDiscoveryDeallocate(std::exchange(_dnsRef, nullptr));
  _runLoop = nullptr;
}

}  // namespace kavra
