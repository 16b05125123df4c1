// A net-service browser: searches one service type and reports the services that appear and
// go, as net services, to a delegate on the run loop of the thread that started the search.
#pragma once

#include <mutex>
#include <string>

#include "Ostrix/CSharedObject.h"
#include "Platform/CNetService.h"
#include "Platform/CRunLoop.h"
#include "Platform/DNSServiceDiscovery.h"

namespace kavra {

class INetServiceBrowserDelegate;
class CNetServiceBrowser;
using CNetServiceBrowserRef = ostrix::TSharedRef<CNetServiceBrowser>;

// Thread-safe. While it searches, the browser keeps itself alive until stop().
class CNetServiceBrowser : public ostrix::CSharedObject {
 public:
  CNetServiceBrowser() = default;

  // Not owned; may be null. Set it before searching.
  void setDelegate(INetServiceBrowserDelegate* delegate);
  INetServiceBrowserDelegate* delegate() const;

  // Searches `type` ("_tsk._tcp.") in `domain` ("" for the default domains) on the calling
  // thread's run loop. netServiceBrowserWillSearch is called before it returns; when the search
  // cannot start (a bad type, or a search already running: CNetService::kActivityInProgress),
  // netServiceBrowserDidNotSearch instead. Finds and removals follow from the run loop.
  void searchForServicesOfType(const std::string& type, const std::string& domain);
  // Ends the search and calls netServiceBrowserDidStopSearch before it returns; nothing is
  // reported afterwards. Nothing happens when no search runs.
  void stop();
  bool searching() const;

  ~CNetServiceBrowser() override;

 private:
  static void browseReply(DNSServiceBrowserReplyResultType result, const char* name,
                          const char* type, const char* domain,
                          DNSServiceDiscoveryReplyFlags flags, void* context);

  mutable std::mutex _mutex;
  INetServiceBrowserDelegate* _delegate = nullptr;
  dns_service_discovery_ref _ref = nullptr;
  CRunLoopRef _loop;
  CNetServiceBrowserRef _self;  // while searching
};

}  // namespace kavra
