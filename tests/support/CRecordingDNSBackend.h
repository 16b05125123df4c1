// A DNS-SD backend for unit tests: the in-process network (CFakeDNSNetwork) behind a recorder
// of what reaches it — registrations, text updates, browses and resolutions, in order.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/IDNSServiceBackend.h"
#include "support/CFakeDNSNetwork.h"

namespace kavra::test {

// Each request is noted under the lock and then passed to the network with the lock released, so
// replies made during the call can use the recorder. Registrations come back wrapped, which brings
// their later text updates through here too; browses and resolutions come back as the network made
// them.
class CRecordingDNSBackend final : public IDNSServiceBackend {
 public:
  // One registration or text update: the instance name and its text (the TXT strings joined).
  struct Event {
    // False for a registration, true for a text update.
    bool update = false;
    std::string name;
    std::string text;
  };

  explicit CRecordingDNSBackend(std::vector<CFakeDNSNetwork::Interface> interfaces = {{}})
      : network(std::make_shared<CFakeDNSNetwork>(std::move(interfaces))) {}

  // Noted before the network starts, so the request is kept even if starting it throws. The name
  // goes into two lists: takeEvents empties one, while registered() keeps reporting from the
  // other.
  std::unique_ptr<IDNSServiceActivity> startRegistration(const DNSServiceRegistrationRequest& r,
                                                         IDNSServiceReplies& replies) override {
    {
      std::lock_guard lock(_mutex);
      _registrations.push_back(r.name);
      _events.push_back({false, r.name, joined(r.text)});
    }
    return std::make_unique<Recorded>(*this, r.name, network->startRegistration(r, replies));
  }
  std::unique_ptr<IDNSServiceActivity> startBrowse(const std::string& type,
                                                   const std::string& domain,
                                                   IDNSServiceReplies& replies) override {
    note(_browses, type);
    return network->startBrowse(type, domain, replies);
  }
  std::unique_ptr<IDNSServiceActivity> startResolve(const std::string& name,
                                                    const std::string& type,
                                                    const std::string& domain,
                                                    IDNSServiceReplies& replies) override {
    note(_resolutions, name);
    return network->startResolve(name, type, domain, replies);
  }

  // The next `count` text updates are refused (kDNSServiceDiscoveryUnknownErr).
  void failNextUpdates(std::size_t count) {
    std::lock_guard lock(_mutex);
    _failUpdates = count;
  }

  std::vector<std::string> registered() const { return copy(_registrations); }
  std::vector<std::string> browsed() const { return copy(_browses); }
  std::vector<std::string> resolved() const { return copy(_resolutions); }
  // Counts within the events not yet taken: a registration and two updates give 2, and after
  // takeEvents the count is 0. Refused updates are not included.
  int updateCount() const {
    std::lock_guard lock(_mutex);
    int updates = 0;
    for (const Event& e : _events) updates += e.update ? 1 : 0;
    return updates;
  }
  // Registrations and updates since the last call, in order.
  std::vector<Event> takeEvents() {
    std::lock_guard lock(_mutex);
    return std::exchange(_events, {});
  }

  // Joins without a separator: "a=1" and "b=2" become "a=1b=2".
  static std::string joined(const DNSTextStrings& strings) {
    std::string text;
    for (const auto& s : strings) text += s;
    return text;
  }

  const std::shared_ptr<CFakeDNSNetwork> network;

 private:
  // Holds a reference to the backend, which must therefore outlive every registration activity it
  // returned.
  class Recorded final : public IDNSServiceActivity {
   public:
    Recorded(CRecordingDNSBackend& b, std::string n, std::unique_ptr<IDNSServiceActivity> a)
        : backend(b), name(std::move(n)), inner(std::move(a)) {}
    DNSServiceRegistrationReplyErrorType updateText(const DNSTextStrings& text,
                                                    uint32_t ttl) override {
      {
        std::lock_guard lock(backend._mutex);
        // A refused update is neither recorded nor passed on. Others are recorded before the
        // network answers, so an update it rejects still appears in the events.
        if (backend._failUpdates > 0) {
          --backend._failUpdates;
          return kDNSServiceDiscoveryUnknownErr;
        }
        backend._events.push_back({true, name, joined(text)});
      }
      return inner->updateText(text, ttl);
    }
    CRecordingDNSBackend& backend;
    const std::string name;
    std::unique_ptr<IDNSServiceActivity> inner;
  };

  void note(std::vector<std::string>& list, const std::string& what) {
    std::lock_guard lock(_mutex);
    list.push_back(what);
  }
  // Callers pass the member by reference without reading it; the copy is made here, under the
  // lock.
  std::vector<std::string> copy(const std::vector<std::string>& list) const {
    std::lock_guard lock(_mutex);
    return list;
  }

  mutable std::mutex _mutex;
  std::vector<std::string> _registrations, _browses, _resolutions;
  std::vector<Event> _events;
  std::size_t _failUpdates = 0;
};

}  // namespace kavra::test
