// The front of the DNS Service Discovery interface: checks the arguments, converts the text
// forms, starts the activity on the process's backend and turns the backend's events into the
// interface's replies, one burst per pass of the owning thread's run loop.
#include "Platform/DNSServiceDiscovery.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "Ostrix/CException.h"
#include "Ostrix/CString.h"
#include "Platform/CRunLoop.h"
#include "Platform/CDNSTextRecord.h"
#include "Platform/IDNSServiceBackend.h"

namespace kavra {

namespace {

std::mutex gBackendMutex;
std::shared_ptr<IDNSServiceBackend> gBackend;

std::shared_ptr<IDNSServiceBackend> currentBackend() {
  std::lock_guard lock(gBackendMutex);
  return gBackend ? gBackend : DNSServiceAvahiBackend();
}

bool isText(const char* s) { return s && ostrix::CString::isValidUTF8(s); }

std::string orEmpty(const char* s) { return s ? s : ""; }

// This host's address on interface `index` of `family`, with the scope of IPv6 addresses set;
// for IPv6 a link-local address is preferred, as replies on a link name the link.
sockaddr_storage interfaceAddress(int index, int family) {
  sockaddr_storage result{};
  result.ss_family = static_cast<sa_family_t>(family);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return result;
  bool found = false;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != family) continue;
    if (static_cast<int>(::if_nametoindex(a->ifa_name)) != index) continue;
    if (family == AF_INET) {
      std::memcpy(&result, a->ifa_addr, sizeof(sockaddr_in));
      break;
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
    if (!found || IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) {
      std::memcpy(&result, in6, sizeof(sockaddr_in6));
      found = true;
    }
  }
  ::freeifaddrs(list);
  if (family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&result)->sin6_scope_id = static_cast<uint32_t>(index);
  return result;
}

}  // namespace

// One activity: its caller's callback, its backend activity, and the replies gathered for the
// next burst. Lives on its owning thread; see the threads note of the header.
struct DNSServiceDiscovery final : IDNSServiceReplies {
  enum Kind { kRegistration, kBrowse, kResolve };

  DNSServiceDiscovery(Kind k, void* c) : kind(k), context(c), loop(CRunLoop::current()) {}

  const Kind kind;
  void* const context;
  DNSServiceRegistrationReply registrationCallback = nullptr;
  DNSServiceBrowserReply browseCallback = nullptr;
  DNSServiceResolverReply resolveCallback = nullptr;
  std::size_t textLimit = 0;  // of a registration

  const CRunLoopRef loop;
  std::shared_ptr<IDNSServiceBackend> backend;  // keeps the backend alive for the activity
  std::unique_ptr<IDNSServiceActivity> activity;
  std::atomic<bool> dead{false};
  bool delivering = false;
  // Expires when the reference is freed, so that a posted burst finds it gone.
  std::shared_ptr<int> token = std::make_shared<int>(0);

  struct BrowseEvent {
    DNSServiceBrowserReplyResultType result;
    std::string name, type, domain;
  };
  std::vector<DNSServiceRegistrationReplyErrorType> pendingRegistration;
  std::vector<BrowseEvent> pendingBrowse;
  struct Found {
    sockaddr_storage address{};
    DNSTextStrings text;
  };
  std::map<DNSServiceFindKey, Found> found;
  std::set<DNSServiceFindKey> pending;  // finds still resolving: the burst waits for them
  CRunLoopTimerRef settle;              // bounds that wait
  bool resolveChanged = false;
  bool flushPosted = false;

  // --- IDNSServiceReplies (backend, on the loop's thread)
  void registrationReply(DNSServiceRegistrationReplyErrorType error) override {
    pendingRegistration.push_back(error);
    postFlush();
  }
  void browseReply(DNSServiceBrowserReplyResultType result, const std::string& name,
                   const std::string& type, const std::string& domain,
                   const DNSServiceFindKey&) override {
    if (!ostrix::CString::isValidUTF8(name) || name.find('\0') != std::string::npos) return;
    pendingBrowse.push_back({result, name, type, domain});
    postFlush();
  }
  void resolveFound(const DNSServiceFindKey& where, const sockaddr* address,
                    const DNSTextStrings& text) override {
    settled(where);
    sockaddr_storage copy{};
    std::memcpy(&copy, address, DNSServiceSocketAddressLength(address));
    Found& f = found[where];
    if (f.text == text && std::memcmp(&f.address, &copy, sizeof copy) == 0 &&
        f.address.ss_family != 0)
      return;  // found again as it was (after a daemon restart, or a resolver's refresh)
    f.address = copy;
    f.text = text;
    resolveChanged = true;
    postFlush();
  }
  void resolveText(const DNSServiceFindKey& where, const DNSTextStrings& text) override {
    auto it = found.find(where);
    if (it == found.end() || it->second.text == text) return;
    it->second.text = text;
    resolveChanged = true;
    postFlush();
  }
  // Losing one of several finds changes the list; losing the last leaves nothing to report
  // (the browser reports the instance's removal).
  void resolvePending(const DNSServiceFindKey& where) override {
    if (!found.count(where)) pending.insert(where);
  }
  // A find no longer holds the burst back; a burst that waited for it goes.
  void settled(const DNSServiceFindKey& where) {
    if (!pending.erase(where) || !pending.empty()) return;
    if (settle) settle->invalidate();
    settle = nullptr;
    if (resolveChanged) postFlush();
  }
  void resolveLost(const DNSServiceFindKey& where) override {
    settled(where);
    if (!found.erase(where) || found.empty()) return;
    resolveChanged = true;
    postFlush();
  }

  void postFlush() {
    if (flushPosted) return;
    flushPosted = true;
    std::weak_ptr<int> alive = token;
    loop->post([this, alive] {
      if (alive.expired()) return;
      flushPosted = false;
      flush();
    });
  }

  // Delivers what was gathered, as one burst. The caller may free the reference from inside
  // its callback: that only marks it, and it is freed when the burst is over.
  void flush() {
    delivering = true;
    if (kind == kRegistration) {
      auto replies = std::move(pendingRegistration);
      pendingRegistration.clear();
      for (auto error : replies) {
        if (dead) break;
        registrationCallback(error, context);
      }
    } else if (kind == kBrowse) {
      auto events = std::move(pendingBrowse);
      pendingBrowse.clear();
      for (std::size_t i = 0; i < events.size() && !dead; ++i) {
        const auto& e = events[i];
        browseCallback(e.result, e.name.c_str(), e.type.c_str(), e.domain.c_str(),
                       i + 1 < events.size() ? kDNSServiceDiscoveryMoreRepliesImmediately
                                             : kDNSServiceDiscoveryNoFlags,
                       context);
      }
    } else if (resolveChanged && !pending.empty()) {
      waitForPending();
    } else if (resolveChanged) {
      resolveChanged = false;
      std::size_t i = 0;
      for (auto& [where, f] : found) {
        if (dead) break;
        sockaddr_storage local = interfaceAddress(where.interfaceIndex, where.family);
        std::string text = CDNSTextRecord::toResolvedForm(f.text);
        resolveCallback(reinterpret_cast<sockaddr*>(&local),
                        reinterpret_cast<sockaddr*>(&f.address), text.c_str(),
                        ++i < found.size() ? kDNSServiceDiscoveryMoreRepliesImmediately
                                             : kDNSServiceDiscoveryNoFlags,
                        context);
      }
    }
    delivering = false;
    if (dead) destroy();
  }

  void waitForPending() {
    if (settle) return;
    std::weak_ptr<int> alive = token;
    settle = loop->addTimer(std::chrono::milliseconds(kResolveSettleMillis), [this, alive] {
      if (alive.expired()) return;
      settle = nullptr;
      pending.clear();  // what has not resolved by now comes in a later burst
      if (resolveChanged) postFlush();
    });
  }

  void destroy() {
    if (settle) settle->invalidate();
    token.reset();
    activity.reset();
    delete this;
  }
};

namespace {

// Starts `ref` on the backend; frees it and returns null when the backend cannot.
template <class Start>
dns_service_discovery_ref start(DNSServiceDiscovery* ref, Start&& startOn) {
  ref->backend = currentBackend();
  try {
    ref->activity = startOn(*ref->backend, *ref);
  } catch (...) {
    ref->activity.reset();
  }
  if (!ref->activity) {
    ref->destroy();
    return nullptr;
  }
  return ref;
}

void checkTextSize(std::size_t length, std::size_t limit) {
  if (length <= limit) return;
  throw ostrix::CParamException((std::string("text record too large for one mDNS message: ") +
                                 std::to_string(length) + " bytes, limit " +
                                 std::to_string(limit))
                                    .c_str());
}

// Bytes of a dotted name on the wire: a length byte per label (an empty last label, from a
// trailing dot, adds nothing).
std::size_t labelBytes(std::string_view name) {
  std::size_t bytes = 0;
  while (!name.empty()) {
    std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    bytes += 1 + label.size();
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return bytes;
}

}  // namespace

dns_service_discovery_ref DNSServiceRegistrationCreate(const char* name, const char* regType,
                                                       const char* domain, uint16_t port,
                                                       const char* txtRecord,
                                                       DNSServiceRegistrationReply callBack,
                                                       void* context) {
  DNSTextStrings text;
  if (!CDNSTextRecord::parseRegistrationForm(txtRecord ? txtRecord : "", text)) return nullptr;
  if (!isText(name) || !*name || !isText(regType) || (domain && !isText(domain)) || !callBack)
    return nullptr;
  checkTextSize(CDNSTextRecord::wireLength(text), DNSServiceMaxTextRecordLength(name, regType, domain));
  DNSServiceRegistrationRequest request{name, regType, orEmpty(domain), ntohs(port),
                                        std::move(text)};
  auto* ref = new DNSServiceDiscovery(DNSServiceDiscovery::kRegistration, context);
  ref->registrationCallback = callBack;
  ref->textLimit = DNSServiceMaxTextRecordLength(name, regType, domain);
  return start(ref, [&](IDNSServiceBackend& b, IDNSServiceReplies& r) {
    return b.startRegistration(request, r);
  });
}

DNSServiceRegistrationReplyErrorType DNSServiceRegistrationUpdateRecord(
    dns_service_discovery_ref ref, DNSRecordReference reference, uint16_t length,
    const char* data, uint32_t ttl) {
  if (!ref || ref->kind != DNSServiceDiscovery::kRegistration || ref->dead)
    return kDNSServiceDiscoveryBadReferenceErr;
  checkTextSize(length, ref->textLimit);
  DNSTextStrings text;
  if (reference != 0 || (length && !data) ||
      !CDNSTextRecord::parseWireForm(std::string_view(data ? data : "", length), text))
    return kDNSServiceDiscoveryBadParamErr;
  if (ref->loop->isCurrent()) return ref->activity->updateText(text, ttl);
  // The backend belongs to the owning thread: the update goes there, in call order.
  std::weak_ptr<int> alive = ref->token;
  ref->loop->post([ref, alive, text = std::move(text), ttl] {
    if (!alive.expired() && !ref->dead) ref->activity->updateText(text, ttl);
  });
  return kDNSServiceDiscoveryNoError;
}

dns_service_discovery_ref DNSServiceBrowserCreate(const char* regType, const char* domain,
                                                  DNSServiceBrowserReply callBack, void* context) {
  if (!isText(regType) || !*regType || (domain && !isText(domain)) || !callBack) return nullptr;
  auto* ref = new DNSServiceDiscovery(DNSServiceDiscovery::kBrowse, context);
  ref->browseCallback = callBack;
  std::string type = regType, dom = orEmpty(domain);
  return start(ref, [&](IDNSServiceBackend& b, IDNSServiceReplies& r) {
    return b.startBrowse(type, dom, r);
  });
}

dns_service_discovery_ref DNSServiceResolverResolve(const char* name, const char* regType,
                                                    const char* domain,
                                                    DNSServiceResolverReply callBack,
                                                    void* context) {
  if (!isText(name) || !*name || !isText(regType) || !*regType || (domain && !isText(domain)) ||
      !callBack)
    return nullptr;
  auto* ref = new DNSServiceDiscovery(DNSServiceDiscovery::kResolve, context);
  ref->resolveCallback = callBack;
  std::string n = name, type = regType, dom = orEmpty(domain);
  return start(ref, [&](IDNSServiceBackend& b, IDNSServiceReplies& r) {
    return b.startResolve(n, type, dom, r);
  });
}

void DNSServiceDiscoveryDeallocate(dns_service_discovery_ref ref) {
  if (!ref || ref->dead.exchange(true)) return;
  if (ref->loop->isCurrent()) {
    if (!ref->delivering) ref->destroy();  // else freed when the burst in progress is over
    return;
  }
  std::weak_ptr<int> alive = ref->token;
  ref->loop->post([ref, alive] {
    if (!alive.expired() && !ref->delivering) ref->destroy();
  });
}

bool DNSServiceDiscoveryIsAttached(dns_service_discovery_ref ref) {
  return ref && !ref->dead && ref->loop->isCurrent();
}

std::size_t DNSServiceMaxTextRecordLength(const char* name, const char* regType,
                                          const char* domain) {
  std::size_t nameBytes = 1 + std::strlen(name ? name : "") + labelBytes(regType ? regType : "") +
                          labelBytes(domain && *domain ? domain : "local.") + 1;
  return nameBytes >= kDNSServiceMessageBudget ? 0 : kDNSServiceMessageBudget - nameBytes;
}

std::size_t DNSServiceSocketAddressLength(const sockaddr* address) {
  if (!address) return 0;
  if (address->sa_family == AF_INET) return sizeof(sockaddr_in);
  if (address->sa_family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

void DNSServiceDiscoverySetBackend(std::shared_ptr<IDNSServiceBackend> backend) {
  std::lock_guard lock(gBackendMutex);
  gBackend = std::move(backend);
}

}  // namespace kavra
