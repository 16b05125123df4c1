// A DNS-SD backend for unit tests that counts what reaches it (registrations, browses,
// resolutions, text updates) on its way to the in-process network (support/CFakeDNSNetwork.h),
// installed for a test's duration.
#pragma once

#include <memory>
#include <vector>

#include "Platform/IDNSServiceBackend.h"
#include "support/CFakeDNSNetwork.h"
#include "support/CRecordingDNSBackend.h"

namespace kavra::test {

using CCountingBackend = CRecordingDNSBackend;

// Installs a counting backend on the fake network for the test's duration.
struct CInstalled {
  explicit CInstalled(std::vector<CFakeDNSNetwork::Interface> interfaces = {{}})
      : backend(std::make_shared<CCountingBackend>(std::move(interfaces))) {
    DNSServiceDiscoverySetBackend(backend);
  }
  ~CInstalled() { DNSServiceDiscoverySetBackend(nullptr); }
  CCountingBackend* operator->() const { return backend.get(); }
  std::shared_ptr<CCountingBackend> backend;
};

}  // namespace kavra::test
