// A DNS-SD browse of one service type in one domain: reports the instances that appear and
// disappear.
#pragma once

#include "Advertising/Quorlis/CAutoDNSService.h"
#include "Advertising/Quorlis/CQuorlisAdvertisement.h"
#include "Advertising/Quorlis/IQuorlisBrowserListener.h"
#include "Ostrix/CMutex.h"
#include "Ostrix/CString.h"
#include "Platform/DNSServiceDiscovery.h"

namespace kavra {

// States: idle, starting, browsing. Its own listener (state changes), forwarding to an
// outside one. The browse belongs to the run loop of the thread that called start; the owner
// keeps a reference to the browser while it browses (the platform holds the bare pointer).
// Every public operation may be called from any thread.
class CQuorlisBrowser : public ostrix::CSharedObject, public IQuorlisBrowserListener {
 public:
  // A null or empty domain browses the default domains.
  CQuorlisBrowser(const ostrix::CStringRef& regType, const ostrix::CStringRef& domain);
  // Ends the browse without reporting.
  ~CQuorlisBrowser() override;
  CQuorlisBrowser(const CQuorlisBrowser&) = delete;
  CQuorlisBrowser& operator=(const CQuorlisBrowser&) = delete;

  const ostrix::CStringRef& regType() const noexcept { return _regType; }
  const ostrix::CStringRef& domain() const noexcept { return _domain; }
  // Not owned; null tells nobody.
  void setListener(IQuorlisBrowserListener* listener);

  // Starts browsing on the calling thread's run loop and reports browserDidStart, or
  // browserDidNotStart when the platform gives no reference, before it returns. Throws
  // CParamException "browser already started" while starting or browsing.
  void start();
  // Ends the browse (no reply arrives after it) and reports browserDidStop before returning.
  void stop();
  bool browsing() const;

  void browserDidStart(const CQuorlisBrowserRef& browser) override;
  void browserDidNotStart(const CQuorlisBrowserRef& browser) override;
  void browserDidStop(const CQuorlisBrowserRef& browser) override;
  void didFindService(const CQuorlisAdvertisementRef& instance, bool moreComing) override;
  void didRemoveService(const CQuorlisAdvertisementRef& instance, bool moreComing) override;

  // The browse callback given to the platform; `context` is the browser. A reply of another
  // type than the browser's (byte for byte), of a domain that is neither "local." nor the
  // browser's, or whose instance name is not UTF-8 is dropped. Never throws.
  static void dns_browse_reply(DNSServiceBrowserReplyResultType result, const char* name,
                               const char* type, const char* domain,
                               DNSServiceDiscoveryReplyFlags flags, void* context);

 private:
  struct Reply {
    CQuorlisAdvertisementRef instance;  // null: no reply
    bool found = false;                 // a find, else a removal
  };
  // One reply of the platform, on the browse's thread.
  void take(DNSServiceBrowserReplyResultType result, const char* name, const char* type,
            const char* domain, bool moreComing);
  void forward(const Reply& reply, bool moreComing);
  IQuorlisBrowserListener* listener() const;
  // Whether a reply of `type` in `domain` belongs to this browse.
  bool accepts(const char* type, const char* domain) const;

  ostrix::CMutexRef _mutex;
  IQuorlisBrowserListener* _listener = nullptr;
  const ostrix::CStringRef _regType;
  const ostrix::CStringRef _domain;
  CAutoDNSService _dnsService;
  bool _starting = false;
  bool _browsing = false;
  // The last accepted reply of an unfinished burst, forwarded when the next reply shows
  // whether the burst goes on (a dropped reply may end it).
  Reply _held;
};

}  // namespace kavra
