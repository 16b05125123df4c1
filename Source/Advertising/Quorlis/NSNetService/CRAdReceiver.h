// The net-service receiver: browses both service types with net-service browsers, resolves
// every service found, turns each resolution into an advertisement
// (CRAdvertiser::netServiceToAdvertisement) and removes it when its service goes.
#pragma once

#include <map>
#include <string>

#include "Advertising/Quorlis/CReceivingThread.h"
#include "Advertising/Quorlis/CThreadedAdReceiver.h"
#include "Advertising/Quorlis/NSNetService/KavraQuorlisReceiverDelegate.h"
#include "Platform/CNetService.h"
#include "Platform/CNetServiceBrowser.h"

namespace kavra {

// Made by CAdReceiver::NewQuorlisAdReceiver. Whatever its scope, it browses the network type
// "_tsk._tcp." and this host's type (the base's filters still apply to what they find). A
// service found twice (on two interfaces or protocols) is resolved twice; a removal removes
// the advertisement of the service ID its instance name carries, else of what that instance
// delivered. Removals come from the browsers, never from aging; a browser that stops forgets
// the services it found without removing their advertisements.
// All net-service work and every listener call happen on the receiver's own thread
// (ReceivingThread), which the constructor starts; every public operation may be called from
// any thread.
class CRAdReceiver : public CThreadedAdReceiver {
 public:
  // Throws what CThread::run throws.
  explicit CRAdReceiver(unsigned long scope);
  // Stops receiving (waiting), then ends the receiving thread.
  ~CRAdReceiver() override;

  // On the receiving thread: the resolved service's advertisement, which keeps the address
  // the service has in use where CRAdReceiver2::addressOrder says so, is taken in (a removal
  // record removes its service) and, unless `moreComing`, the listeners are told. Never throws.
  void receiveAd(const CNetService& service, bool moreComing);
  // On the receiving thread: removes the advertisement of the service ID that the service's
  // name carries, else of what it delivered, and, unless `moreComing`, tells the listeners.
  // Never throws.
  void removeAd(const CNetService& service, bool moreComing);
  // Browser reports, forwarded to the receiving thread's count of searching browsers.
  void browserDidStart(CNetServiceBrowser& browser);
  void browserDidStop(CNetServiceBrowser& browser);

  class ReceivingThread;
  // The receiving thread (tests).
  ReceivingThread& receivingThread() const noexcept { return *_receivingThread; }

 protected:
  CReceivingThread& thread() const noexcept override;

 private:
  friend class ReceivingThread;

  // The address of what `service` (any of its finds) stored last; empty when nothing
  // (receiving thread).
  std::string addressInUse(const CNetService& service) const;

  ostrix::TSharedRef<ReceivingThread> _receivingThread;
  // Receiving thread only: full name of each service that delivered an advertisement -> its
  // service ID, for the removal of services whose name carries none.
  std::map<ostrix::CStringRef, ostrix::CStringRef, ostrix::CStringLess> _keys;
};

// The thread of one net-service receiver: the two browsers, the services found and the control
// codes of CReceivingThread.
class CRAdReceiver::ReceivingThread : public CReceivingThread {
 public:
  explicit ReceivingThread(CRAdReceiver& receiver);
  // Stops the browsers (waiting), then ends the thread.
  ~ReceivingThread() override;

  // Searches the network type, then the host type, in the default domains.
  void startBrowser() override;
  // Stops the network browser, then the host browser (each reports its stop before it
  // returns, which stops and forgets every service found).
  void stopBrowser() override;

  // 1 once both browsers report that they search.
  void browserDidStart(CNetServiceBrowser& browser);
  // Forgets the browser; 0 once neither searches.
  void browserDidStop(CNetServiceBrowser& browser);

  // Receiving thread only.
  KavraQuorlisReceiverDelegate& delegate() noexcept { return _delegate; }
  int activeBrowsers() const noexcept { return _activeBrowsers; }

 private:
  CRAdReceiver& _receiver;
  KavraQuorlisReceiverDelegate _delegate;
  CNetServiceBrowserRef _networkBrowser;
  CNetServiceBrowserRef _hostBrowser;
  int _activeBrowsers = 0;
  bool _browsing = false;
};

}  // namespace kavra
