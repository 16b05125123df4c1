// An in-process DNS-SD "network" for unit tests: a backend of Platform/DNSServiceDiscovery.h
// that keeps the registrations of this process (and instances a test adds as if from other
// hosts) in memory and answers browses and resolutions from them, deterministically: name
// conflicts, bursts over several interfaces, removals and text changes, without a daemon.
#pragma once

#include <netinet/in.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Platform/IDNSServiceBackend.h"

namespace kavra::test {

class CFakeDNSNetwork final : public IDNSServiceBackend,
                              public std::enable_shared_from_this<CFakeDNSNetwork> {
 public:
  // An interface on which every instance is seen: one find (and one resolve reply) each.
  struct Interface {
    int index = 1;               // "lo"
    int family = AF_INET;        // AF_INET or AF_INET6
    std::string address = "127.0.0.1";  // the instances' address on it
  };

  // A network with these interfaces (default: one, IPv4 on lo), set as the process's backend
  // until the returned guard goes; the guard resets the backend to avahi-daemon.
  struct Installed {
    std::shared_ptr<CFakeDNSNetwork> network;
    ~Installed();
    CFakeDNSNetwork* operator->() const { return network.get(); }
  };
  static Installed install(std::vector<Interface> interfaces);
  static Installed install();

  explicit CFakeDNSNetwork(std::vector<Interface> interfaces);

  // Instances of other hosts. Names are unique per type and domain ("" is "local.").
  void addRemote(const std::string& name, const std::string& type, const std::string& domain,
                 uint16_t port, DNSTextStrings text);
  void setRemoteText(const std::string& name, const std::string& type, const std::string& domain,
                     DNSTextStrings text);
  // What the resolvers of a remote instance hear on one interface (index and family of one of
  // the network's interfaces) from now on: `address` in place of the interface's own, or, when
  // empty, nothing: that find's resolution lapses (resolvers lose it) until a later call gives
  // it an address again. Browsers see no change.
  void setRemoteAddress(const std::string& name, const std::string& type,
                        const std::string& domain, int index, int family,
                        const std::string& address);
  // Goes away with a goodbye: browsers report it removed.
  void removeRemote(const std::string& name, const std::string& type, const std::string& domain);
  // The next registration is refused with `error` (instead of its normal outcome).
  void failNextRegistration(DNSServiceRegistrationReplyErrorType error);

  // What is registered now (by anyone), and what this process registered last under `name`.
  struct Instance {
    std::string name, type, domain;
    uint16_t port = 0;
    DNSTextStrings text;
    uint32_t ttl = 0;  // of the last text update, 0 before one
    bool local = false;
    // Per (interface index, family): the address resolvers hear there instead of the
    // interface's own; "" while that find's resolution lapses (setRemoteAddress).
    std::map<std::pair<int, int>, std::string> addresses;
  };
  std::vector<Instance> instances() const;
  bool find(const std::string& name, const std::string& type, Instance* out = nullptr) const;
  // How many registrations, browses and resolutions are running.
  int activityCount() const;

  // Runs the calling thread's run loop until the replies posted to it so far, and those they
  // cause in turn (`rounds` hops at most), have been delivered.
  static void pump(int rounds = 12);

  // --- IDNSServiceBackend
  std::unique_ptr<IDNSServiceActivity> startRegistration(const DNSServiceRegistrationRequest& r,
                                                         IDNSServiceReplies& replies) override;
  std::unique_ptr<IDNSServiceActivity> startBrowse(const std::string& type,
                                                   const std::string& domain,
                                                   IDNSServiceReplies& replies) override;
  std::unique_ptr<IDNSServiceActivity> startResolve(const std::string& name,
                                                    const std::string& type,
                                                    const std::string& domain,
                                                    IDNSServiceReplies& replies) override;

 private:
  class Activity;
  friend class Activity;
  using Key = std::tuple<std::string, std::string, std::string>;  // name, type, domain
  static Key key(const std::string& name, const std::string& type, const std::string& domain);

  // With _mutex held: tell browsers and resolvers of a change of instance `k`.
  void _announce(const Key& k, const Instance* now, bool textOnly);
  // With _mutex held: post to resolver `a` what it hears of `instance` on interface `i`.
  void _resolveOn(Activity* a, const Instance& instance, const Interface& i, bool textOnly);
  void _removeActivity(Activity& a);

  const std::vector<Interface> _interfaces;
  mutable std::mutex _mutex;
  std::map<Key, Instance> _instances;
  std::map<Key, Activity*> _owners;  // local registrations
  std::vector<Activity*> _activities;
  DNSServiceRegistrationReplyErrorType _nextFailure = kDNSServiceDiscoveryNoError;
};

}  // namespace kavra::test
