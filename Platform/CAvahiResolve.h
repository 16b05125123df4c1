// A resolution on avahi-daemon: the instance is resolved on every interface and protocol where
// the type's browser finds it, and each find's text follows a record browser on its TXT record
// (a kept-open resolver reports a changed TXT 1-2.5 s late; the record browser at once, showing
// old and new record together for a while, the newest being current).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CAvahiRetry.h"
#include "Platform/CAvahiTypeWatch.h"

namespace kavra {

class CAvahiResolve final : public CAvahiTypeWatch {
 public:
  CAvahiResolve(std::shared_ptr<CAvahiSession> session, IDNSServiceReplies& replies,
                std::string name, std::string type, std::string domain);
  ~CAvahiResolve() override;

 private:
  struct Entry {
    CAvahiResolve* owner = nullptr;
    Find find;
    std::string domain;  // Avahi's form
    AvahiServiceResolver* resolver = nullptr;
    AvahiRecordBrowser* txt = nullptr;
    CAvahiRetry retry;  // of the objects above, when the daemon left one unanswered
    std::vector<std::string> txtRecords;  // present records (wire form), oldest first
    bool resolved = false;                // told to the replies
    bool confirmed = true;                // found again since the last restart
    DNSServiceFindKey key() const;
  };

  void found(const Find& f, const std::string& domain) override;
  void gone(const Find& f) override;
  void stopAll() override;
  std::vector<Find> unconfirmed() const override { return unconfirmedOf(_entries); }

  void follow(Entry& e);
  static void stop(Entry& e);
  static void resolvedReply(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent,
                            const char*, const char*, const char*, const char*,
                            const AvahiAddress*, uint16_t, AvahiStringList*,
                            AvahiLookupResultFlags, void* userdata);
  static void textRecord(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent,
                         const char*, uint16_t, uint16_t, const void*, size_t,
                         AvahiLookupResultFlags, void* userdata);

  std::map<Find, std::unique_ptr<Entry>> _entries;
};

}  // namespace kavra
