/*
 * Simulates DNS-SD inside the process: a table of instances, the running activities and the owner
 * of each local registration, all guarded by one mutex. Starting a registration, browse or
 * resolution creates an activity tied to the calling thread's run loop. Changes to the table are
 * matched against the activities and posted to their loops, so callbacks never run inside the call
 * that caused them, and a test must run the loop to see them. Destroying an activity drops its
 * pending replies and, for a registration that succeeded, withdraws its instance.
 */
#include "support/CFakeDNSNetwork.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

#include "Platform/CRunLoop.h"

namespace kavra::test {

namespace {

// Makes an empty domain and "local." the same key; keys are compared as plain strings, so each one
// must pass through here.
std::string normalDomain(const std::string& domain) { return domain.empty() ? "local." : domain; }

sockaddr_storage socketAddress(const CFakeDNSNetwork::Interface& i, uint16_t port) {
  sockaddr_storage s{};
  if (i.family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    if (::inet_pton(AF_INET, i.address.c_str(), &in->sin_addr) != 1)
      throw std::invalid_argument("fake interface address " + i.address);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, i.address.c_str(), &in6->sin6_addr) != 1)
      throw std::invalid_argument("fake interface address " + i.address);
    // A link-local address is ambiguous without its interface: fe80::1 on interface 2 gets scope
    // 2, while fd00::7 keeps scope 0.
    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) in6->sin6_scope_id = static_cast<uint32_t>(i.index);
  }
  return s;
}

}  // namespace

// One activity of the fake network. Replies reach it through its run loop only, and never
// after it was destroyed (the weak token expires on its own thread).
class CFakeDNSNetwork::Activity final : public IDNSServiceActivity {
 public:
  enum Kind { kRegistration, kBrowse, kResolve };
  // Takes the loop of the constructing thread, so an activity must be started on the thread that
  // is to receive its replies.
  Activity(std::shared_ptr<CFakeDNSNetwork> net, Kind k, Key key, IDNSServiceReplies& r)
      : network(std::move(net)), kind(k), target(std::move(key)), replies(r),
        loop(CRunLoop::current()) {}
  ~Activity() override {
    // Out of the network's lists first: until then another thread's announcement may copy the
    // token (under the network's mutex).
    network->_removeActivity(*this);
    alive.reset();
  }

  // Succeeds only for the activity that owns the instance. A registration that failed or met a
  // name conflict never became owner and gets the bad state error. Resolvers hear the new text;
  // browsers hear nothing.
  DNSServiceRegistrationReplyErrorType updateText(const DNSTextStrings& text,
                                                  uint32_t ttl) override {
    std::lock_guard lock(network->_mutex);
    auto it = network->_owners.find(target);
    if (it == network->_owners.end() || it->second != this)
      return kDNSServiceDiscoveryBadStateErr;
    Instance& instance = network->_instances.at(target);
    instance.text = text;
    instance.ttl = ttl;
    network->_announce(target, &instance, true);
    return kDNSServiceDiscoveryNoError;
  }

  // Runs `fn` on this activity's loop while it lives.
  template <class F>
  void later(F fn) {
    // The posted function may hold a raw pointer to this activity, so the token is checked before
    // anything in it runs.
    std::weak_ptr<int> token = alive;
    loop->post([token, fn = std::move(fn)] {
      if (!token.expired()) fn();
    });
  }

  // A strong reference, because the destructor still needs the network's mutex and lists after the
  // test has let go of the network.
  const std::shared_ptr<CFakeDNSNetwork> network;
  const Kind kind;
  const Key target;  // the registered or resolved instance; for a browse: ("", type, domain)
  IDNSServiceReplies& replies;
  const CRunLoopRef loop;
  std::shared_ptr<int> alive = std::make_shared<int>(0);
};

CFakeDNSNetwork::Installed CFakeDNSNetwork::install(std::vector<Interface> interfaces) {
  auto network = std::make_shared<CFakeDNSNetwork>(std::move(interfaces));
  DNSServiceDiscoverySetBackend(network);
  // Built directly in the caller's object. A temporary destroyed here would uninstall the backend
  // at once.
  return Installed{network};
}

CFakeDNSNetwork::Installed CFakeDNSNetwork::install() { return install({Interface{}}); }

CFakeDNSNetwork::Installed::~Installed() { DNSServiceDiscoverySetBackend(nullptr); }

CFakeDNSNetwork::CFakeDNSNetwork(std::vector<Interface> interfaces)
    : _interfaces(std::move(interfaces)) {}

CFakeDNSNetwork::Key CFakeDNSNetwork::key(const std::string& name, const std::string& type,
                                          const std::string& domain) {
  return {name, type, normalDomain(domain)};
}

// Throws std::logic_error if the key is taken. With no address overrides yet, the instance
// resolves to each interface's own address. Resolvers started before it existed are answered now.
void CFakeDNSNetwork::addRemote(const std::string& name, const std::string& type,
                                const std::string& domain, uint16_t port, DNSTextStrings text) {
  std::lock_guard lock(_mutex);
  Key k = key(name, type, domain);
  if (_instances.count(k)) throw std::logic_error("fake instance exists already: " + name);
  Instance& i = _instances[k] = Instance{name, type, normalDomain(domain), port, std::move(text), 0, false, {}};
  _announce(k, &i, false);
}

void CFakeDNSNetwork::setRemoteText(const std::string& name, const std::string& type,
                                    const std::string& domain, DNSTextStrings text) {
  std::lock_guard lock(_mutex);
  Key k = key(name, type, domain);
  Instance& i = _instances.at(k);
  i.text = std::move(text);
  _announce(k, &i, true);
}

// Overrides what resolvers hear on one interface and family; an empty address means a lapse.
// Browsers are not told. The override is stored even if the network has no such interface, but
// then nobody gets a reply. An unknown instance makes at() throw.
void CFakeDNSNetwork::setRemoteAddress(const std::string& name, const std::string& type,
                                       const std::string& domain, int index, int family,
                                       const std::string& address) {
  std::lock_guard lock(_mutex);
  Key k = key(name, type, domain);
  Instance& instance = _instances.at(k);
  instance.addresses[{index, family}] = address;
  for (Activity* a : _activities)
    if (a->kind == Activity::kResolve && a->target == k)
      for (const Interface& i : _interfaces)
        if (i.index == index && i.family == family) _resolveOn(a, instance, i, false);
}

// Call with the mutex held. An overridden address replaces the interface's own. If it is empty, a
// full reply becomes a loss and a text update is dropped, since a lapsed find has no text to
// renew. Text and address are copied into the posted function, because the instance may have
// changed or gone when it runs.
void CFakeDNSNetwork::_resolveOn(Activity* a, const Instance& instance, const Interface& i,
                                 bool textOnly) {
  DNSServiceFindKey where{i.index, i.family};
  Interface heard = i;
  if (auto it = instance.addresses.find({i.index, i.family}); it != instance.addresses.end())
    heard.address = it->second;
  if (heard.address.empty()) {
    if (!textOnly) a->later([a, where] { a->replies.resolveLost(where); });
  } else if (textOnly) {
    a->later([a, where, text = instance.text] { a->replies.resolveText(where, text); });
  } else {
    a->later([a, where, text = instance.text, address = socketAddress(heard, instance.port)] {
      a->replies.resolveFound(where, reinterpret_cast<const sockaddr*>(&address), text);
    });
  }
}

void CFakeDNSNetwork::removeRemote(const std::string& name, const std::string& type,
                                   const std::string& domain) {
  std::lock_guard lock(_mutex);
  Key k = key(name, type, domain);
  if (!_instances.erase(k)) throw std::logic_error("no fake instance " + name);
  _announce(k, nullptr, false);
}

// Applies once: the next registration takes the error and clears it, whatever its name.
void CFakeDNSNetwork::failNextRegistration(DNSServiceRegistrationReplyErrorType error) {
  std::lock_guard lock(_mutex);
  _nextFailure = error;
}

std::vector<CFakeDNSNetwork::Instance> CFakeDNSNetwork::instances() const {
  std::lock_guard lock(_mutex);
  std::vector<Instance> all;
  for (const auto& [k, i] : _instances) all.push_back(i);
  return all;
}

// Ignores the domain and takes the first match; `out` may be null and stays untouched when nothing
// matches.
bool CFakeDNSNetwork::find(const std::string& name, const std::string& type, Instance* out) const {
  std::lock_guard lock(_mutex);
  for (const auto& [k, i] : _instances)
    if (i.name == name && i.type == type) {
      if (out) *out = i;
      return true;
    }
  return false;
}

int CFakeDNSNetwork::activityCount() const {
  std::lock_guard lock(_mutex);
  return static_cast<int>(_activities.size());
}

// Each round queues a stop behind the replies already waiting and runs up to it. Work that those
// replies post lands behind the stop and needs another round. Call it on the thread that started
// the activities.
void CFakeDNSNetwork::pump(int rounds) {
  CRunLoopRef loop = CRunLoop::current();
  for (int i = 0; i < rounds; ++i) {
    loop->post([loop] { loop->stop(); });
    loop->run();
  }
}

// Browsers of the type see one find per interface; resolvers of the instance one reply per
// interface, or its loss on each.
void CFakeDNSNetwork::_announce(const Key& k, const Instance* now, bool textOnly) {
  // Call with the mutex held; a null `now` means the instance is gone. Interfaces count per
  // family, so one link with IPv4 and IPv6 gives a browser two replies.
  const auto& [name, type, domain] = k;
  for (Activity* a : _activities) {
    if (a->kind == Activity::kBrowse && !textOnly && std::get<1>(a->target) == type &&
        std::get<2>(a->target) == domain) {
      auto result = now ? kDNSServiceBrowserReplyAddInstance : kDNSServiceBrowserReplyRemoveInstance;
      for (const Interface& i : _interfaces)
        a->later([a, result, name = name, type = type, domain = domain, i] {
          a->replies.browseReply(result, name, type, domain, {i.index, i.family});
        });
    } else if (a->kind == Activity::kResolve && a->target == k) {
      for (const Interface& i : _interfaces) {
        if (now) {
          _resolveOn(a, *now, i, textOnly);
        } else {
          DNSServiceFindKey where{i.index, i.family};
          a->later([a, where] { a->replies.resolveLost(where); });
        }
      }
    }
  }
}

void CFakeDNSNetwork::_removeActivity(Activity& a) {
  std::lock_guard lock(_mutex);
  std::erase(_activities, &a);
  auto owner = _owners.find(a.target);
  // A registration that lost a name conflict has the same target as the winner, so the owner is
  // compared too; otherwise destroying the loser would withdraw the winner's instance.
  if (a.kind != Activity::kRegistration || owner == _owners.end() || owner->second != &a) return;
  _owners.erase(owner);
  _instances.erase(a.target);
  _announce(a.target, nullptr, false);
}

std::unique_ptr<IDNSServiceActivity> CFakeDNSNetwork::startRegistration(
    const DNSServiceRegistrationRequest& r, IDNSServiceReplies& replies) {
  Key k = key(r.name, r.type, r.domain);
  auto a = std::make_unique<Activity>(shared_from_this(), Activity::kRegistration, k, replies);
  // Declared after the activity so that an exception releases the mutex before the activity's
  // destructor, which locks it itself.
  std::lock_guard lock(_mutex);
  _activities.push_back(a.get());
  // An injected error takes precedence over a name conflict. Either way the table stays unchanged
  // and the activity lives on without owning anything.
  DNSServiceRegistrationReplyErrorType outcome = std::exchange(_nextFailure, kDNSServiceDiscoveryNoError);
  if (outcome == kDNSServiceDiscoveryNoError && _instances.count(k))
    outcome = kDNSServiceDiscoveryNameConflict;
  if (outcome == kDNSServiceDiscoveryNoError) {
    Instance& i = _instances[k] = Instance{r.name, r.type, normalDomain(r.domain), r.port, r.text, 0, false, {}};
    i.local = true;
    _owners[k] = a.get();
    _announce(k, &i, false);
  }
  Activity* raw = a.get();
  raw->later([raw, outcome] { raw->replies.registrationReply(outcome); });
  return a;
}

std::unique_ptr<IDNSServiceActivity> CFakeDNSNetwork::startBrowse(const std::string& type,
                                                                  const std::string& domain,
                                                                  IDNSServiceReplies& replies) {
  auto a = std::make_unique<Activity>(shared_from_this(), Activity::kBrowse,
                                      key("", type, domain), replies);
  // Held while the activity is listed and the known instances are replayed, so an instance added
  // by another thread is neither missed nor reported twice.
  std::lock_guard lock(_mutex);
  _activities.push_back(a.get());
  Activity* raw = a.get();
  for (const auto& [k, i] : _instances)
    if (std::get<1>(k) == type && std::get<2>(k) == normalDomain(domain))
      for (const Interface& f : _interfaces)
        raw->later([raw, name = i.name, type = i.type, dom = i.domain, f] {
          raw->replies.browseReply(kDNSServiceBrowserReplyAddInstance, name, type, dom,
                                   {f.index, f.family});
        });
  return a;
}

std::unique_ptr<IDNSServiceActivity> CFakeDNSNetwork::startResolve(const std::string& name,
                                                                   const std::string& type,
                                                                   const std::string& domain,
                                                                   IDNSServiceReplies& replies) {
  Key k = key(name, type, domain);
  auto a = std::make_unique<Activity>(shared_from_this(), Activity::kResolve, k, replies);
  std::lock_guard lock(_mutex);
  _activities.push_back(a.get());
  auto it = _instances.find(k);
  // An unknown instance is no error: the activity stays silent until one is announced. Lapsed
  // finds are skipped rather than reported lost, as this resolver has not found them yet.
  if (it != _instances.end()) {
    for (const Interface& f : _interfaces) {
      auto heard = it->second.addresses.find({f.index, f.family});
      if (heard == it->second.addresses.end() || !heard->second.empty())
        _resolveOn(a.get(), it->second, f, false);
    }
  }
  return a;
}

}  // namespace kavra::test
