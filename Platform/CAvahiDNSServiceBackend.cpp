// The avahi-daemon backend of the DNS Service Discovery interface: one Avahi client per run-loop
// thread (avahi-client takes no locks), its event loop served by that thread's CRunLoop. It
// absorbs what avahi-daemon does differently from the interface's promise:
// - the daemon may be absent or restart: clients wait for it (AVAHI_CLIENT_NO_FAIL) and every
//   activity is made again when it comes back, reporting afterwards only what changed;
// - a changed TXT record reaches a kept-open resolver 1-2.5 s late, a record browser at once:
//   resolutions follow the TXT record with a record browser, the newest record being current;
// - a host that vanishes without a goodbye keeps its browse (PTR) records for 75 minutes but its
//   service (SRV) record expires after 120 s: browsers report the instance removed then.
#include <netinet/in.h>
#include <sys/socket.h>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/defs.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "Platform/CAvahiRunLoopPoll.h"
#include "Platform/CDNSTextRecord.h"
#include "Platform/IDNSServiceBackend.h"

namespace kavra {

namespace {

// --- Names and texts between the interface's forms and Avahi's --------------------------

// "_tsk._tcp." and "local." as the interface writes them, "_tsk._tcp" and "local" for Avahi.
std::string withoutDot(const std::string& s) {
  return !s.empty() && s.back() == '.' ? s.substr(0, s.size() - 1) : s;
}
std::string withDot(const char* s) {
  std::string r = s ? s : "";
  if (r.empty() || r.back() != '.') r += '.';
  return r;
}
const char* orNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

struct StringList {
  AvahiStringList* list = nullptr;
  StringList() = default;
  explicit StringList(const DNSTextStrings& text) {
    std::string wire = CDNSTextRecord::toWireForm(text);
    if (!wire.empty()) avahi_string_list_parse(wire.data(), wire.size(), &list);
  }
  ~StringList() { avahi_string_list_free(list); }
  StringList(const StringList&) = delete;
  StringList& operator=(const StringList&) = delete;
};

DNSTextStrings textOf(AvahiStringList* list) {
  std::string wire(avahi_string_list_serialize(list, nullptr, 0), '\0');
  avahi_string_list_serialize(list, wire.data(), wire.size());
  DNSTextStrings text;
  CDNSTextRecord::parseWireForm(wire, text);
  return text;
}

DNSTextStrings textOf(const void* rdata, size_t size) {
  DNSTextStrings text;
  CDNSTextRecord::parseWireForm(std::string_view(static_cast<const char*>(rdata), size), text);
  return text;
}

DNSServiceRegistrationReplyErrorType errorOf(int avahiError) {
  switch (avahiError) {
    case AVAHI_OK: return kDNSServiceDiscoveryNoError;
    case AVAHI_ERR_COLLISION: return kDNSServiceDiscoveryNameConflict;
    case AVAHI_ERR_NO_MEMORY: return kDNSServiceDiscoveryNoMemoryErr;
    case AVAHI_ERR_INVALID_SERVICE_NAME:
    case AVAHI_ERR_INVALID_SERVICE_TYPE:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_RECORD:
    case AVAHI_ERR_INVALID_PORT:
    case AVAHI_ERR_INVALID_ARGUMENT: return kDNSServiceDiscoveryBadParamErr;
    case AVAHI_ERR_BAD_STATE: return kDNSServiceDiscoveryBadStateErr;
    case AVAHI_ERR_NOT_SUPPORTED: return kDNSServiceDiscoveryUnsupportedErr;
    case AVAHI_ERR_DISCONNECTED:
    case AVAHI_ERR_NO_DAEMON: return kDNSServiceDiscoveryNotInitializedErr;
    default: return kDNSServiceDiscoveryUnknownErr;
  }
}

int familyOf(AvahiProtocol protocol) { return protocol == AVAHI_PROTO_INET6 ? AF_INET6 : AF_INET; }

sockaddr_storage socketAddress(const AvahiAddress& a, uint16_t port, AvahiIfIndex interface) {
  sockaddr_storage s{};
  if (a.proto == AVAHI_PROTO_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = a.data.ipv4.address;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, a.data.ipv6.address, sizeof in6->sin6_addr);
    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) in6->sin6_scope_id = static_cast<uint32_t>(interface);
  }
  return s;
}

std::string fullName(const std::string& name, const std::string& type, const std::string& domain) {
  char buffer[AVAHI_DOMAIN_NAME_MAX];
  if (avahi_service_name_join(buffer, sizeof buffer, name.c_str(), type.c_str(),
                              domain.empty() ? "local" : domain.c_str()) < 0)
    return {};
  return buffer;
}

void sayOnce(std::atomic<bool>& said, const char* line) {
  if (!said.exchange(true)) std::fprintf(stderr, "kavra: %s\n", line);
}
std::atomic<bool> gSaidWaiting{false};

class CAvahiSession;

// --- Activities ---------------------------------------------------------------------------

// One activity on the session of its thread. Its Avahi objects exist while the daemon runs:
// connected() makes them (again), disconnected() frees them while the client still lives.
class CAvahiActivity : public IDNSServiceActivity {
 public:
  CAvahiActivity(std::shared_ptr<CAvahiSession> session, IDNSServiceReplies& replies)
      : _session(std::move(session)), _replies(replies) {}
  ~CAvahiActivity() override;

  virtual void connected(AvahiClient* client) = 0;
  virtual void disconnected() = 0;

  DNSServiceRegistrationReplyErrorType updateText(const DNSTextStrings&, uint32_t) override {
    return kDNSServiceDiscoveryBadReferenceErr;
  }

 protected:
  const std::shared_ptr<CAvahiSession> _session;
  IDNSServiceReplies& _replies;
};

// The Avahi client of one run-loop thread and the activities on it.
class CAvahiSession : public std::enable_shared_from_this<CAvahiSession> {
 public:
  static std::shared_ptr<CAvahiSession> current() {
    thread_local std::shared_ptr<CAvahiSession> session;
    if (!session) {
      session = std::make_shared<CAvahiSession>();
      session->connect();
    }
    return session;
  }

  CAvahiSession() : _poll(CRunLoop::current()) {}
  ~CAvahiSession() {
    if (_retry) _retry->invalidate();
    if (_client) avahi_client_free(_client);
  }

  void add(CAvahiActivity* activity) {
    _activities.push_back(activity);
    if (_running) activity->connected(_client);
  }
  void remove(CAvahiActivity* activity) { std::erase(_activities, activity); }

 private:
  // Waits for the daemon when it is not there (NO_FAIL); only a missing bus fails here, and
  // then the session tries again every second.
  void connect() {
    int error = 0;
    AvahiClient* client = avahi_client_new(_poll.poll(), AVAHI_CLIENT_NO_FAIL,
                                           &CAvahiSession::stateChanged, this, &error);
    _client = client;  // null when it failed, whatever the callback saw meanwhile
    if (client) return;
    sayOnce(gSaidWaiting, "avahi-daemon is not running; DNS-SD registrations and browsers wait for it");
    retryIn(std::chrono::seconds(1));
  }

  void retryIn(CRunLoop::Clock::duration delay) {
    std::weak_ptr<CAvahiSession> self = weak_from_this();
    _retry = _poll.loop()->addTimer(delay, [self] {
      if (auto s = self.lock()) s->connect();
    });
  }

  static void stateChanged(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto* self = static_cast<CAvahiSession*>(userdata);
    self->_client = client;  // also during avahi_client_new, before it returns
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        if (self->_running) return;
        self->_running = true;
        for (CAvahiActivity* a : std::vector(self->_activities)) a->connected(client);
        return;
      case AVAHI_CLIENT_CONNECTING:
        sayOnce(gSaidWaiting, "avahi-daemon is not running; DNS-SD registrations and browsers wait for it");
        [[fallthrough]];
      case AVAHI_CLIENT_S_REGISTERING:  // the host is renaming itself: publish again afterwards
      case AVAHI_CLIENT_S_COLLISION:
        self->lost();
        return;
      case AVAHI_CLIENT_FAILURE:
        self->lost();
        self->reconnect(client, avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED);
        return;
    }
  }

  void lost() {
    if (!_running) return;
    _running = false;
    for (CAvahiActivity* a : std::vector(_activities)) a->disconnected();
  }

  // The daemon went away: the client is dead for good, so a new one waits for the daemon to
  // come back. Not from inside the client's own callback.
  // A client that fails inside avahi_client_new is freed by it (and connect() retries).
  void reconnect(AvahiClient* failed, bool disconnected) {
    std::weak_ptr<CAvahiSession> self = weak_from_this();
    _poll.loop()->post([self, failed, disconnected] {
      auto s = self.lock();
      if (!s || !s->_client || s->_client != failed) return;
      avahi_client_free(std::exchange(s->_client, nullptr));
      if (disconnected)
        s->connect();
      else
        s->retryIn(std::chrono::seconds(1));  // another failure: do not spin
    });
  }

  CAvahiRunLoopPoll _poll;
  AvahiClient* _client = nullptr;
  bool _running = false;
  std::vector<CAvahiActivity*> _activities;
  CRunLoopTimerRef _retry;
};

CAvahiActivity::~CAvahiActivity() { _session->remove(this); }

// A registration: one entry group, made again under the same name after a daemon restart.
class CAvahiRegistration final : public CAvahiActivity {
 public:
  CAvahiRegistration(std::shared_ptr<CAvahiSession> s, IDNSServiceReplies& r,
                     DNSServiceRegistrationRequest request)
      : CAvahiActivity(std::move(s), r), _request(std::move(request)) {}
  ~CAvahiRegistration() override { disconnected(); }

  void connected(AvahiClient* client) override {
    if (_over) return;
    _group = avahi_entry_group_new(client, &CAvahiRegistration::groupChanged, this);
    if (!_group) return finish(errorOf(avahi_client_errno(client)));
    StringList text(_request.text);
    int error = avahi_entry_group_add_service_strlst(
        _group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), _request.name.c_str(),
        _type.c_str(), orNull(_domain), nullptr, _request.port, text.list);
    if (error == AVAHI_OK) error = avahi_entry_group_commit(_group);
    if (error != AVAHI_OK) finish(errorOf(error));
  }

  void disconnected() override {
    if (_group) avahi_entry_group_free(std::exchange(_group, nullptr));
  }

  // Avahi keeps its own times to live for the record; the text is kept for re-registration.
  DNSServiceRegistrationReplyErrorType updateText(const DNSTextStrings& text, uint32_t) override {
    if (_over) return kDNSServiceDiscoveryBadStateErr;
    _request.text = text;
    if (!_group) return kDNSServiceDiscoveryNoError;  // made with this text when the daemon is back
    StringList list(text);
    return errorOf(avahi_entry_group_update_service_txt_strlst(
        _group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), _request.name.c_str(),
        _type.c_str(), orNull(_domain), list.list));
  }

 private:
  static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<CAvahiRegistration*>(userdata);
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      if (!std::exchange(self->_confirmed, true)) self->_replies.registrationReply(kDNSServiceDiscoveryNoError);
    } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      self->finish(kDNSServiceDiscoveryNameConflict);
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      self->finish(errorOf(avahi_client_errno(avahi_entry_group_get_client(group))));
    }
  }

  // The registration is over; its group stays until the reference goes (not freed inside
  // Avahi's callback).
  void finish(DNSServiceRegistrationReplyErrorType error) {
    if (std::exchange(_over, true)) return;
    _replies.registrationReply(error == kDNSServiceDiscoveryNoError ? kDNSServiceDiscoveryUnknownErr
                                                                     : error);
  }

  DNSServiceRegistrationRequest _request;
  const std::string _type = withoutDot(_request.type);
  const std::string _domain = withoutDot(_request.domain);
  AvahiEntryGroup* _group = nullptr;
  bool _confirmed = false;  // the one success reply was sent
  bool _over = false;       // a conflict or failure was reported: nothing more
};

// What browses and resolutions share: a service browser of the type that is made again after
// a daemon restart, after which what was known and is not found again by the browser's
// "all for now" is reported gone.
class CAvahiTypeWatch : public CAvahiActivity {
 public:
  CAvahiTypeWatch(std::shared_ptr<CAvahiSession> s, IDNSServiceReplies& r, std::string type,
                  std::string domain)
      : CAvahiActivity(std::move(s), r), _callerType(std::move(type)),
        _type(withoutDot(_callerType)), _domain(withoutDot(domain)) {}

  void connected(AvahiClient* client) override {
    _client = client;
    _browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                         _type.c_str(), orNull(_domain), AvahiLookupFlags(0),
                                         &CAvahiTypeWatch::browsed, this);
    if (!_browser)
      std::fprintf(stderr, "kavra: cannot browse DNS-SD type %s: %s\n", _type.c_str(),
                   avahi_strerror(avahi_client_errno(client)));
  }
  void disconnected() override {
    if (_browser) avahi_service_browser_free(std::exchange(_browser, nullptr));
    _client = nullptr;
    _sweepAfterRestart = true;
    stopAll();
  }

 protected:
  struct Where {
    AvahiIfIndex interface;
    AvahiProtocol protocol;
    std::string name;
    auto operator<=>(const Where&) const = default;
  };
  virtual void found(const Where& w, const char* domain) = 0;
  virtual void gone(const Where& w) = 0;
  // Daemon gone: free every Avahi object, keep what is known, mark it unconfirmed.
  virtual void stopAll() = 0;
  // What was known before a restart and is not found again yet.
  virtual std::vector<Where> unconfirmed() const = 0;
  template <class Finds>
  static std::vector<Where> unconfirmedOf(const Finds& finds) {
    std::vector<Where> stale;
    for (const auto& [w, f] : finds)
      if (!f->confirmed) stale.push_back(w);
    return stale;
  }

  AvahiClient* _client = nullptr;
  const std::string _callerType, _type, _domain;

 private:
  static void browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                      AvahiBrowserEvent event, const char* name, const char*, const char* domain,
                      AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<CAvahiTypeWatch*>(userdata);
    if (event == AVAHI_BROWSER_NEW) {
      self->found({interface, protocol, name}, domain);
    } else if (event == AVAHI_BROWSER_REMOVE) {
      self->gone({interface, protocol, name});
    } else if (event == AVAHI_BROWSER_ALL_FOR_NOW && std::exchange(self->_sweepAfterRestart, false)) {
      for (const Where& w : self->unconfirmed()) self->gone(w);  // vanished during the outage
    }
  }

  AvahiServiceBrowser* _browser = nullptr;
  bool _sweepAfterRestart = false;
};

void freeRecordBrowser(AvahiRecordBrowser*& browser) {
  if (browser) avahi_record_browser_free(std::exchange(browser, nullptr));
}

// A browse: one find per interface and protocol; each find's SRV record is watched, and its
// expiry (the host vanished without a goodbye) is reported as the find's removal, once.
class CAvahiBrowse final : public CAvahiTypeWatch {
 public:
  using CAvahiTypeWatch::CAvahiTypeWatch;
  ~CAvahiBrowse() override {
    CAvahiTypeWatch::disconnected();
  }

 private:
  struct Find {
    CAvahiBrowse* owner = nullptr;
    Where where;
    std::string domain;          // as the interface reports it: "local."
    AvahiRecordBrowser* srv = nullptr;
    int srvRecords = 0;
    bool reported = false;       // reported added, not yet removed
    bool confirmed = true;       // found again since the last restart
  };

  void found(const Where& w, const char* domain) override {
    auto& f = _finds[w];
    if (!f) {
      f = std::make_unique<Find>();
      f->owner = this;
      f->where = w;
      f->domain = withDot(domain);
    }
    f->confirmed = true;
    if (!f->reported) report(*f, kDNSServiceBrowserReplyAddInstance);
    watchService(*f);
  }

  void gone(const Where& w) override {
    auto it = _finds.find(w);
    if (it == _finds.end()) return;
    if (it->second->reported) report(*it->second, kDNSServiceBrowserReplyRemoveInstance);
    freeRecordBrowser(it->second->srv);
    _finds.erase(it);
  }

  void stopAll() override {
    for (auto& [w, f] : _finds) {
      freeRecordBrowser(f->srv);
      f->srvRecords = 0;
      f->confirmed = false;
    }
  }

  std::vector<Where> unconfirmed() const override { return unconfirmedOf(_finds); }

  void report(Find& f, DNSServiceBrowserReplyResultType result) {
    f.reported = result == kDNSServiceBrowserReplyAddInstance;
    _replies.browseReply(result, f.where.name, _callerType, f.domain,
                         {f.where.interface, familyOf(f.where.protocol)});
  }

  void watchService(Find& f) {
    if (f.srv || !_client) return;
    std::string name = fullName(f.where.name, _type, withoutDot(f.domain));
    if (name.empty()) return;
    f.srv = avahi_record_browser_new(_client, f.where.interface, f.where.protocol, name.c_str(),
                                     AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_SRV, AvahiLookupFlags(0),
                                     &CAvahiBrowse::serviceRecord, &f);
  }

  static void serviceRecord(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol,
                            AvahiBrowserEvent event, const char*, uint16_t, uint16_t,
                            const void*, size_t, AvahiLookupResultFlags, void* userdata) {
    auto& f = *static_cast<Find*>(userdata);
    if (event == AVAHI_BROWSER_NEW) {
      if (++f.srvRecords == 1 && !f.reported && f.confirmed)
        f.owner->report(f, kDNSServiceBrowserReplyAddInstance);  // back after an expiry
    } else if (event == AVAHI_BROWSER_REMOVE && f.srvRecords > 0) {
      if (--f.srvRecords == 0 && f.reported)
        f.owner->report(f, kDNSServiceBrowserReplyRemoveInstance);
    }
  }

  std::map<Where, std::unique_ptr<Find>> _finds;
};

// A resolution: the instance is resolved on every interface and protocol where the browser
// finds it; each find's text follows a record browser on its TXT record.
class CAvahiResolve final : public CAvahiTypeWatch {
 public:
  CAvahiResolve(std::shared_ptr<CAvahiSession> s, IDNSServiceReplies& r, std::string name,
                std::string type, std::string domain)
      : CAvahiTypeWatch(std::move(s), r, std::move(type), std::move(domain)),
        _name(std::move(name)) {}
  ~CAvahiResolve() override { CAvahiTypeWatch::disconnected(); }

 private:
  struct Find {
    CAvahiResolve* owner = nullptr;
    Where where;
    std::string domain;  // Avahi's form
    AvahiServiceResolver* resolver = nullptr;
    AvahiRecordBrowser* txt = nullptr;
    std::vector<std::string> txtRecords;  // present records, oldest first
    bool resolved = false;                // told to the replies
    sockaddr_storage address{};
    bool confirmed = true;
    DNSServiceFindKey key() const { return {where.interface, familyOf(where.protocol)}; }
  };

  void found(const Where& w, const char* domain) override {
    if (w.name != _name) return;
    auto& f = _finds[w];
    if (!f) {
      f = std::make_unique<Find>();
      f->owner = this;
      f->where = w;
      f->domain = domain ? domain : "";
    }
    f->confirmed = true;
    start(*f);
  }

  void gone(const Where& w) override {
    auto it = _finds.find(w);
    if (it == _finds.end()) return;
    stop(*it->second);
    if (it->second->resolved) _replies.resolveLost(it->second->key());
    _finds.erase(it);
  }

  void stopAll() override {
    for (auto& [w, f] : _finds) {
      stop(*f);
      f->confirmed = false;
    }
  }

  std::vector<Where> unconfirmed() const override { return unconfirmedOf(_finds); }

  void start(Find& f) {
    if (!_client) return;
    if (!f.resolver)
      f.resolver = avahi_service_resolver_new(_client, f.where.interface, f.where.protocol,
                                              _name.c_str(), _type.c_str(), f.domain.c_str(),
                                              f.where.protocol, AvahiLookupFlags(0),
                                              &CAvahiResolve::resolvedReply, &f);
    if (!f.txt) {
      std::string name = fullName(_name, _type, f.domain);
      if (!name.empty())
        f.txt = avahi_record_browser_new(_client, f.where.interface, f.where.protocol,
                                         name.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_TXT,
                                         AvahiLookupFlags(0), &CAvahiResolve::textRecord, &f);
    }
  }

  static void stop(Find& f) {
    if (f.resolver) avahi_service_resolver_free(std::exchange(f.resolver, nullptr));
    freeRecordBrowser(f.txt);
    f.txtRecords.clear();
  }

  static void resolvedReply(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol,
                            AvahiResolverEvent event, const char*, const char*, const char*,
                            const char*, const AvahiAddress* address, uint16_t port,
                            AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    if (event != AVAHI_RESOLVER_FOUND || !address) return;  // a failure: the browser decides
    auto& f = *static_cast<Find*>(userdata);
    f.address = socketAddress(*address, port, interface);
    f.resolved = true;
    // The record browser's newest record is more recent than what the resolver holds.
    DNSServiceFindKey key = f.key();
    if (f.txtRecords.empty())
      f.owner->_replies.resolveFound(key, reinterpret_cast<sockaddr*>(&f.address), textOf(txt));
    else
      f.owner->_replies.resolveFound(key, reinterpret_cast<sockaddr*>(&f.address),
                                     textOf(f.txtRecords.back().data(), f.txtRecords.back().size()));
  }

  static void textRecord(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                         const char*, uint16_t, uint16_t, const void* rdata, size_t size,
                         AvahiLookupResultFlags, void* userdata) {
    auto& f = *static_cast<Find*>(userdata);
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
    std::string record(static_cast<const char*>(rdata), size);
    std::string before = f.txtRecords.empty() ? std::string() : f.txtRecords.back();
    std::erase(f.txtRecords, record);
    if (event == AVAHI_BROWSER_NEW) f.txtRecords.push_back(record);
    if (f.txtRecords.empty() || f.txtRecords.back() == before || !f.resolved) return;
    f.owner->_replies.resolveText(f.key(), textOf(f.txtRecords.back().data(), f.txtRecords.back().size()));
  }

  const std::string _name;
  std::map<Where, std::unique_ptr<Find>> _finds;
};

class CAvahiDNSServiceBackend final : public IDNSServiceBackend {
 public:
  template <class Activity, class... Args>
  static std::unique_ptr<IDNSServiceActivity> begin(IDNSServiceReplies& replies, Args&&... args) {
    auto session = CAvahiSession::current();
    auto activity = std::make_unique<Activity>(session, replies, std::forward<Args>(args)...);
    session->add(activity.get());
    return activity;
  }

  std::unique_ptr<IDNSServiceActivity> startRegistration(const DNSServiceRegistrationRequest& r,
                                                         IDNSServiceReplies& replies) override {
    return begin<CAvahiRegistration>(replies, r);
  }
  std::unique_ptr<IDNSServiceActivity> startBrowse(const std::string& type,
                                                   const std::string& domain,
                                                   IDNSServiceReplies& replies) override {
    return begin<CAvahiBrowse>(replies, type, domain);
  }
  std::unique_ptr<IDNSServiceActivity> startResolve(const std::string& name,
                                                    const std::string& type,
                                                    const std::string& domain,
                                                    IDNSServiceReplies& replies) override {
    return begin<CAvahiResolve>(replies, name, type, domain);
  }
};

}  // namespace

std::shared_ptr<IDNSServiceBackend> DNSServiceAvahiBackend() {
  static const auto backend = std::make_shared<CAvahiDNSServiceBackend>();
  return backend;
}

}  // namespace kavra
