// A net service: one DNS-SD service instance to publish on the network or to resolve, reporting
// to a delegate on the run loop of the thread that started it. Built on the DNS Service
// Discovery interface (Platform/DNSServiceDiscovery.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrix/CSharedObject.h"
#include "Platform/CInetSocketAddress.h"
#include "Platform/CRunLoop.h"
#include "Platform/DNSServiceDiscovery.h"

namespace kavra {

class INetServiceDelegate;
class CNetService;
using CNetServiceRef = ostrix::TSharedRef<CNetService>;

// Thread-safe. While it publishes or resolves, the service keeps itself alive (as a run loop
// keeps what is scheduled on it) until stop() or the end of its publication.
class CNetService : public ostrix::CSharedObject {
 public:
  // Error numbers of the delegate's failure reports.
  enum : int {
    kUnknownError = -72000,
    kCollisionError = -72001,
    kNotFoundError = -72002,
    kActivityInProgress = -72003,
    kBadArgumentError = -72004,
    kCancelledError = -72005,
    kInvalidError = -72006,
    kTimeoutError = -72007,
  };

  // A service to publish: `domain` "" for the default domains, `type` such as "_tsk._tcp.",
  // the instance name and the port (host order).
  CNetService(std::string domain, std::string type, std::string name, uint16_t port);
  // A service to resolve (the port is 0 until resolved).
  CNetService(std::string domain, std::string type, std::string name);

  // Not owned; may be null. Set it before publish() or resolve().
  void setDelegate(INetServiceDelegate* delegate);
  INetServiceDelegate* delegate() const;

  const std::string& name() const noexcept { return _name; }
  const std::string& type() const noexcept { return _type; }
  const std::string& domain() const noexcept { return _domain; }
  uint16_t port() const;

  // The text record in the registration form (its runs of at most 255 bytes separated by
  // 0x01): set before publish(); after a resolution, the resolved record in that form.
  void setProtocolSpecificInformation(std::string text);
  std::string protocolSpecificInformation() const;

  // Publishes on the calling thread's run loop. netServiceWillPublish is called before it
  // returns, once the registration is under way, so a caller may wait for it afterwards even on
  // this thread; netServiceDidPublish follows from the run loop when the network confirms, or
  // netServiceDidNotPublish (kCollisionError when the name is taken; the publication is then
  // over). A publication or resolution in progress: netServiceDidNotPublish with
  // kActivityInProgress. Throws ostrix::CParamException for a text record too large for one
  // mDNS message (see DNSServiceMaxTextRecordLength).
  void publish();
  // Resolves on the calling thread's run loop: netServiceDidResolveAddress for every complete
  // burst of addresses, until stop(); netServiceDidNotResolve with kTimeoutError when nothing is
  // found within `timeoutSeconds` (the resolution then stops).
  void resolveWithTimeout(double timeoutSeconds);
  void resolve() { resolveWithTimeout(5.0); }
  // Ends the publication (withdrawn with a goodbye) or resolution and calls
  // netServiceDidStop before it returns; nothing else is reported afterwards. Nothing happens
  // when neither runs.
  void stop();

  // Replaces the text record of the running publication with `data` in DNS TXT form (every run
  // after its length byte), with record reference 0 and time to live `ttl`. Returns 0 or a
  // DNS-SD error number (kDNSServiceDiscoveryBadReferenceErr when it does not publish). Throws
  // ostrix::CParamException for a text record too large for one mDNS message.
  DNSServiceRegistrationReplyErrorType updateTextRecord(std::string_view data, uint32_t ttl = 90);

  // The resolved addresses of the last complete burst (IPv4 and IPv6 with port).
  std::vector<CInetSocketAddress> addresses() const;

  // The same instance: equal names and types, and equal domains, "" counting as "local.".
  bool isEqual(const CNetService& other) const;

  ~CNetService() override;

 private:
  static void registrationReply(DNSServiceRegistrationReplyErrorType error, void* context);
  static void resolveReply(struct sockaddr* interface, struct sockaddr* address,
                           const char* text, DNSServiceDiscoveryReplyFlags flags, void* context);
  // Ends the activity; the caller reports. Returns the hold the service had on itself.
  CNetServiceRef _end();
  void finish(int errorCode, bool publishing);
  void release(CNetServiceRef self);

  const std::string _domain, _type, _name;
  mutable std::mutex _mutex;
  INetServiceDelegate* _delegate = nullptr;
  uint16_t _port = 0;
  std::string _text;
  dns_service_discovery_ref _ref = nullptr;
  bool _publishing = false;
  CRunLoopRef _loop;            // of the running activity
  CNetServiceRef _self;         // while active
  CRunLoopTimerRef _timeout;    // of a resolution, until its first burst
  std::vector<CInetSocketAddress> _addresses, _pending;
  std::string _pendingText;
};

}  // namespace kavra
