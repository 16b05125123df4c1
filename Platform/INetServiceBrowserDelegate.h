// What a net-service browser tells its delegate.
#pragma once

#include "Platform/CNetService.h"

namespace kavra {

class CNetServiceBrowser;

// Called on the run loop of the thread that started the search (willSearch, didNotSearch and
// didStopSearch: inside searchForServicesOfType and stop, see CNetServiceBrowser), never with
// the browser's lock held. Every operation has an empty default.
class INetServiceBrowserDelegate {
 public:
  virtual void netServiceBrowserWillSearch(CNetServiceBrowser&) {}
  virtual void netServiceBrowserDidNotSearch(CNetServiceBrowser&, int /*errorCode*/) {}
  virtual void netServiceBrowserDidStopSearch(CNetServiceBrowser&) {}
  // A new service object for each report; two reports of one instance are equal services
  // (CNetService::isEqual). `moreComing` is set on every report of a burst but its last.
  virtual void netServiceBrowserDidFindService(CNetServiceBrowser&, const CNetServiceRef&,
                                               bool /*moreComing*/) {}
  virtual void netServiceBrowserDidRemoveService(CNetServiceBrowser&, const CNetServiceRef&,
                                                 bool /*moreComing*/) {}

 protected:
  ~INetServiceBrowserDelegate() = default;
};

}  // namespace kavra
