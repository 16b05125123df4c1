// A browse on avahi-daemon: one find per instance, interface and protocol. Each find's SRV
// record is watched, and its expiry (its host vanished without a goodbye, whose browse record
// would stay for 75 minutes) is reported as the find's removal, once.
#pragma once

#include <map>
#include <memory>

#include "Platform/CAvahiRetry.h"
#include "Platform/CAvahiTypeWatch.h"

namespace kavra {

class CAvahiBrowse final : public CAvahiTypeWatch {
 public:
  CAvahiBrowse(std::shared_ptr<CAvahiSession> session, IDNSServiceReplies& replies,
               std::string type, std::string domain);
  ~CAvahiBrowse() override;

 private:
  struct Entry {
    CAvahiBrowse* owner = nullptr;
    Find find;
    std::string domain;  // as the interface reports it: "local."
    AvahiRecordBrowser* srv = nullptr;
    CAvahiRetry retry;  // of a record browser the daemon left unanswered
    int srvRecords = 0;
    bool reported = false;   // reported added, not yet removed
    bool confirmed = true;   // found again since the last restart
  };

  void found(const Find& f, const std::string& domain) override;
  void gone(const Find& f) override;
  void stopAll() override;
  std::vector<Find> unconfirmed() const override { return unconfirmedOf(_entries); }

  void report(Entry& e, DNSServiceBrowserReplyResultType result);
  void watchService(Entry& e);
  void freeServiceWatch(Entry& e);
  static void serviceRecord(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent,
                            const char*, uint16_t, uint16_t, const void*, size_t,
                            AvahiLookupResultFlags, void* userdata);

  std::map<Find, std::unique_ptr<Entry>> _entries;
};

}  // namespace kavra
