// A DNS-SD backend for unit tests that counts what reaches it (registrations, browses,
// resolutions, text updates) on its way to the in-process network (support/CFakeDNSNetwork.h).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/IDNSServiceBackend.h"
#include "support/CFakeDNSNetwork.h"

namespace kavra::test {

// The fake network behind a backend that counts what reaches it.
class CCountingBackend final : public IDNSServiceBackend {
 public:
  explicit CCountingBackend(std::vector<CFakeDNSNetwork::Interface> interfaces)
      : network(std::make_shared<CFakeDNSNetwork>(std::move(interfaces))) {}

  std::unique_ptr<IDNSServiceActivity> startRegistration(const DNSServiceRegistrationRequest& r,
                                                         IDNSServiceReplies& replies) override {
    note(registrations, r.name);
    return std::make_unique<Counted>(*this, network->startRegistration(r, replies));
  }
  std::unique_ptr<IDNSServiceActivity> startBrowse(const std::string& type,
                                                   const std::string& domain,
                                                   IDNSServiceReplies& replies) override {
    note(browses, type);
    return network->startBrowse(type, domain, replies);
  }
  std::unique_ptr<IDNSServiceActivity> startResolve(const std::string& name,
                                                    const std::string& type,
                                                    const std::string& domain,
                                                    IDNSServiceReplies& replies) override {
    note(resolutions, name);
    return network->startResolve(name, type, domain, replies);
  }

  std::vector<std::string> registered() const { return copy(registrations); }
  std::vector<std::string> browsed() const { return copy(browses); }
  std::vector<std::string> resolved() const { return copy(resolutions); }
  int updateCount() const {
    std::lock_guard lock(mutex);
    return updates;
  }

  const std::shared_ptr<CFakeDNSNetwork> network;

 private:
  class Counted final : public IDNSServiceActivity {
   public:
    Counted(CCountingBackend& b, std::unique_ptr<IDNSServiceActivity> a)
        : backend(b), inner(std::move(a)) {}
    DNSServiceRegistrationReplyErrorType updateText(const DNSTextStrings& text,
                                                    uint32_t ttl) override {
      {
        std::lock_guard lock(backend.mutex);
        ++backend.updates;
      }
      return inner->updateText(text, ttl);
    }
    CCountingBackend& backend;
    std::unique_ptr<IDNSServiceActivity> inner;
  };

  void note(std::vector<std::string>& list, const std::string& what) {
    std::lock_guard lock(mutex);
    list.push_back(what);
  }
  std::vector<std::string> copy(const std::vector<std::string>& list) const {
    std::lock_guard lock(mutex);
    return list;
  }

  mutable std::mutex mutex;
  std::vector<std::string> registrations, browses, resolutions;
  int updates = 0;
};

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
