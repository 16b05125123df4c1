// The local-notification receiver: takes the records that the local-notification advertisers of
// this machine post, and forgets those whose advertiser went away without saying so.
#pragma once

#include <atomic>
#include <mutex>

#include "Advertising/CAdReceiver.h"
#include "Advertising/Multicast/CLocalNotifications.h"
#include "Ostrix/CPThread.h"

namespace kavra {

// The receiver of kind kDNCAdKind: scope kAdScopeLocal, aging threshold
// kDNCDefaultAgingThreshold, no polling (a notification is taken in as it arrives, on the
// notification dispatcher's thread). Only record notifications whose sender is kDNCAdvertiserID
// reach it. A slow worker ages the records every aging threshold + 5 seconds (the first time
// one interval after the start), and every record that arrives ages them too.
//
// Every public operation may be called from any thread.
class CDNCAdReceiver : public CAdReceiver {
 public:
  // Seconds the aging worker sleeps beyond the aging threshold between two passes.
  static constexpr double kAgingSlack = 5.0;

  // On the process's distributed notifications. Not receiving; the worker is not started.
  CDNCAdReceiver();
  // On the given notification functions (tests use in-process ones).
  explicit CDNCAdReceiver(const CLocalNotifications& notifications);
  // Ends the registration and the worker at once, without waiting out an interval. Never
  // throws.
  ~CDNCAdReceiver() override;

  CDNCAdReceiver(const CDNCAdReceiver&) = delete;
  CDNCAdReceiver& operator=(const CDNCAdReceiver&) = delete;

  // Starts (or wakes) the aging worker with the aging threshold in force now, registers for
  // record notifications and asks every local-notification advertiser of the machine for all
  // its records (notifyAdvertisers), which arrive at once.
  void startReceiving() override;
  // Ends the registration (waiting for a notification being taken in), then switches off and
  // drops every record without telling the listeners.
  void stopReceiving(bool wait) override;

  // Takes in one received record: a removal record removes its service, any other record is
  // filtered and stored; then, whatever happened to it, aging and the listeners. Never throws.
  void receive(const CAdvertisementRef& ad);
  // Posts the force notification that makes the advertisers send everything.
  void notifyAdvertisers();
  // One pass of the aging worker: drops the records not heard for longer than the aging
  // threshold and, only when it dropped one, tells the listeners. Never throws.
  void agingPass();

  // The callback of record notifications: `observer` is the receiver that registered. A
  // notification without user information, without a text under kDictKeyAdvertisement, or
  // whose text is not an <ad> element is ignored (no record, no aging, no listener call).
  // Never throws.
  static void receivedUpdate(CFNotificationCenterRef center, void* observer,
                             const ostrix::CStringRef& name, const ostrix::CStringRef& object,
                             const CFDictionary* userInfo);

 private:
  // Calls agingPass() every aging threshold + kAgingSlack seconds while receiving is on.
  class AgingThread : public ostrix::CPThread {
   public:
    explicit AgingThread(CDNCAdReceiver& owner) : _owner(owner) {}
    ~AgingThread() override;

    // Whether the worker waits for the flag, so that its next pass follows a start at once.
    bool waitingForFlag() const noexcept { return _waitingForFlag; }
    // Makes the worker skip its next pass (one that would follow a start at once, when there
    // is nothing old enough to age yet).
    void skipNextPass() noexcept { _skipNextPass = true; }

   protected:
    void runOnce() override;

   private:
    CDNCAdReceiver& _owner;
    std::atomic<bool> _waitingForFlag{false};
    std::atomic<bool> _skipNextPass{false};
  };

  void registerForUpdates();
  void unregisterForUpdates() noexcept;

  CLocalNotifications _notifications;
  std::mutex _registrationMutex;
  bool _registered = false;
  // Last, so that it is destroyed (and waits for the worker) before the members it uses.
  ostrix::TSharedRef<AgingThread> _thread;
};

}  // namespace kavra
