// The delegate of a net-service receiver's browsers and of every service they find: collects
// the bursts of found and removed services, resolves the found ones and hands results and
// removals to the receiver.
#pragma once

#include <vector>

#include "Platform/CNetService.h"
#include "Platform/CNetServiceBrowser.h"
#include "Platform/INetServiceBrowserDelegate.h"
#include "Platform/INetServiceDelegate.h"

namespace kavra {

class CRAdReceiver;

// Receiving thread only (every report comes on its run loop); exceptions are dropped there.
class KavraQuorlisReceiverDelegate final : public INetServiceBrowserDelegate,
                                           public INetServiceDelegate {
 public:
  explicit KavraQuorlisReceiverDelegate(CRAdReceiver& receiver);
  // Stops every service it holds.
  ~KavraQuorlisReceiverDelegate();

  void netServiceBrowserWillSearch(CNetServiceBrowser& browser) override;
  // Stops and forgets every service (stopServices), then tells the receiver.
  void netServiceBrowserDidStopSearch(CNetServiceBrowser& browser) override;
  void netServiceBrowserDidNotSearch(CNetServiceBrowser& browser, int errorCode) override;
  // Collects the burst; at its end every service of it is resolved, none checked for
  // duplicates (a service found twice is resolved twice).
  void netServiceBrowserDidFindService(CNetServiceBrowser& browser, const CNetServiceRef& service,
                                       bool moreComing) override;
  // Collects the burst; at its end each service of it that was found is stopped and forgotten,
  // and its advertisement removed unless the service is still found elsewhere (another
  // interface or protocol); one that was not found is skipped.
  void netServiceBrowserDidRemoveService(CNetServiceBrowser& browser,
                                         const CNetServiceRef& service, bool moreComing) override;
  void netServiceDidResolveAddress(CNetService& service) override;
  // The service is stopped and forgotten, the error logged.
  void netServiceDidNotResolve(CNetService& service, int errorCode) override;

  // The first service found that is equal to `service` (CNetService::isEqual), or null (also
  // for null).
  CNetServiceRef findNetService(const CNetService* service) const;
  // Stops every service found, being collected or removed, and forgets them.
  void stopServices();
  // Logs "Quorlis error occurred: <n>.".
  static void handleError(int errorCode) noexcept;

  // The services found and being resolved.
  std::size_t serviceCount() const noexcept { return _services.size(); }

 private:
  void forget(const CNetServiceRef& service);

  CRAdReceiver& _adReceiver;
  std::vector<CNetServiceRef> _services;         // found and being resolved
  std::vector<CNetServiceRef> _servicesAdded;    // the burst of finds in progress
  std::vector<CNetServiceRef> _servicesRemoved;  // the burst of removals in progress
};

}  // namespace kavra
