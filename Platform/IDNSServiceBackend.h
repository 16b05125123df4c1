// The seam under the DNS Service Discovery interface (Platform/DNSServiceDiscovery.h): what a
// responder backend does for one activity, and the replies it sends back. The product's backend
// talks to avahi-daemon; tests set an in-process one for deterministic conflicts and bursts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/DNSServiceDiscovery.h"

namespace kavra {

// TXT strings of a text record, in record order.
using DNSTextStrings = std::vector<std::string>;

// Where a resolution found an instance: one interface and protocol.
struct DNSServiceFindKey {
  int interfaceIndex = 0;  // the system's interface index
  int family = 0;          // AF_INET or AF_INET6
  bool operator<(const DNSServiceFindKey& o) const {
    return interfaceIndex != o.interfaceIndex ? interfaceIndex < o.interfaceIndex
                                              : family < o.family;
  }
  bool operator==(const DNSServiceFindKey&) const = default;
};

// How long a resolution's burst waits at most for a find whose resolution is under way.
inline constexpr int kResolveSettleMillis = 250;

// What a backend reports into. Call it only on the run-loop thread of the activity (the thread
// that started it), and never after the activity's handle has been destroyed. Browse and
// resolve replies are gathered and delivered to the caller as one burst per pass of the loop
// (the burst's last reply with more-coming clear), so a backend reports each event as it
// learns of it and needs no flags of its own.
class IDNSServiceReplies {
 public:
  // Registration outcome (see DNSServiceRegistrationReply).
  virtual void registrationReply(DNSServiceRegistrationReplyErrorType error) = 0;
  // Browse event of one instance on one interface and protocol.
  virtual void browseReply(DNSServiceBrowserReplyResultType result, const std::string& name,
                           const std::string& type, const std::string& domain,
                           const DNSServiceFindKey& where) = 0;
  // Resolution: the instance is seen on `where` and its resolution there is under way, so the
  // next burst waits for it (kResolveSettleTime at most), to hold every address at once.
  virtual void resolvePending(const DNSServiceFindKey& where) = 0;
  // Resolution: the instance resolves on `where` to `address` (a sockaddr_in or sockaddr_in6
  // with the port) with `text`; replaces what was known for `where`.
  virtual void resolveFound(const DNSServiceFindKey& where, const struct sockaddr* address,
                            const DNSTextStrings& text) = 0;
  // Resolution: only the text record on `where` changed.
  virtual void resolveText(const DNSServiceFindKey& where, const DNSTextStrings& text) = 0;
  // Resolution: the instance is no longer found on `where`.
  virtual void resolveLost(const DNSServiceFindKey& where) = 0;

 protected:
  ~IDNSServiceReplies() = default;
};

// One running activity of a backend. Destroyed on its thread to end it; from then on the
// backend never touches its IDNSServiceReplies again.
class IDNSServiceActivity {
 public:
  virtual ~IDNSServiceActivity() = default;
  // Replaces a registration's text record; only called on registrations.
  virtual DNSServiceRegistrationReplyErrorType updateText(const DNSTextStrings& text,
                                                          uint32_t ttl) = 0;
};

struct DNSServiceRegistrationRequest {
  std::string name, type, domain;  // domain may be empty (the default)
  uint16_t port = 0;               // host byte order
  DNSTextStrings text;
};

// A responder backend. Its operations run on the thread that starts the activity; each
// returns the running activity, or null when it cannot start (the caller then returns a null
// reference). Arguments arrive checked: UTF-8 names, text within the size limit.
class IDNSServiceBackend {
 public:
  virtual ~IDNSServiceBackend() = default;
  virtual std::unique_ptr<IDNSServiceActivity> startRegistration(
      const DNSServiceRegistrationRequest& request, IDNSServiceReplies& replies) = 0;
  virtual std::unique_ptr<IDNSServiceActivity> startBrowse(const std::string& type,
                                                           const std::string& domain,
                                                           IDNSServiceReplies& replies) = 0;
  virtual std::unique_ptr<IDNSServiceActivity> startResolve(const std::string& name,
                                                            const std::string& type,
                                                            const std::string& domain,
                                                            IDNSServiceReplies& replies) = 0;
};

// The backend for activities started from now on, for the whole process (null: back to the
// avahi-daemon backend). Activities already running keep theirs. Any thread; set it before
// the activities of a test start and reset it after they have ended.
void DNSServiceDiscoverySetBackend(std::shared_ptr<IDNSServiceBackend> backend);

// The avahi-daemon backend (one per process).
std::shared_ptr<IDNSServiceBackend> DNSServiceAvahiBackend();

}  // namespace kavra
