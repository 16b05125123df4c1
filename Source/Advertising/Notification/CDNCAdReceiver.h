// The local-notification receiver: takes the records that the local-notification advertisers of
// this machine post, and forgets those whose advertiser went away without saying so.
#pragma once

#include "Advertising/CAdReceiver.h"
#include "Advertising/CFlagThread.h"
#include "Advertising/CLocalNotifications.h"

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

  // Starting (CAdReceiver::startReceiving) runs or wakes the aging worker with the aging
  // threshold in force now, registers for record notifications and asks every local-
  // notification advertiser of the machine for all its records (notifyAdvertisers), which
  // arrive at once. Stopping ends the registration (waiting for a notification being taken in;
  // called from inside a pass or a listener, the registration stays and its callbacks do
  // nothing until the next start), then switches off and drops every record without telling
  // the listeners.

  // Takes in one received record: a removal record removes its service, any other record is
  // filtered and stored; then, whatever happened to it, aging and the listeners, once for the
  // whole batch of notifications the center delivers (reportAtBatchEnd). Never throws.
  void receive(const CAdvertisementRef& ad);
  // Posts the force notification that makes the advertisers send everything.
  void notifyAdvertisers();
  // One pass of the aging worker: drops the records not heard for longer than the aging
  // threshold and, only when it dropped one, tells the listeners. Never throws.
  void agingPass();

  // The callback of record notifications: `observer` is the receiver that registered. A
  // notification without user information, without a text under kDictKeyAdvertisement, or
  // whose text is larger than CDNCAdvertiser::kMaxRecordBytes or is not an <ad> element is
  // ignored (no record, no aging, no listener call), and
  // so is every notification while the receiver is stopped. The record is taken in holding the
  // flag's lock (after an aging pass in progress). Never throws.
  static void receivedUpdate(CFNotificationCenterRef center, void* observer,
                             const ostrix::CStringRef& name, const ostrix::CStringRef& object,
                             const CFDictionary* userInfo);

 protected:
  void workerPass() override { agingPass(); }
  // The aging threshold + kAgingSlack seconds.
  double workerInterval() const override;
  void requestRecords() override { notifyAdvertisers(); }

 private:
  CLocalNotifications _notifications;
};

}  // namespace kavra
