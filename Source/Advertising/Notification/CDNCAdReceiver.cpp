// The local-notification receiver: record notifications taken in as they arrive, force
// notifications to the advertisers, and the slow aging worker.
#include "Advertising/Notification/CDNCAdReceiver.h"

#include <mutex>

#include "Advertising/Notification/CDNCAdvertiser.h"
#include "Advertising/Notification/CDNCStrings.h"
#include "Ostrix/CException.h"

namespace kavra {

using ostrix::CStringRef;

namespace {

IAdReceiverRef makeDNCAdReceiver(unsigned long /*scope: always local*/) {
  return IAdReceiverRef(new CDNCAdReceiver());
}

// IAdReceiver::New(kDNCAdKind, ...) and CAdReceiver::NewDNCAdReceiver() build this transport.
[[maybe_unused]] const bool kRegistered =
    (CAdReceiver::registerTransport(CAdReceiver::kDNCTransport, &makeDNCAdReceiver), true);

double agingInterval(double agingThreshold) {
  const double interval = agingThreshold + CDNCAdReceiver::kAgingSlack;
  // A threshold that is not a usable number still leaves a worker that wakes now and then.
  return interval >= 0 ? interval : CDNCAdReceiver::kAgingSlack;
}

}  // namespace

CDNCAdReceiver::CDNCAdReceiver() : CDNCAdReceiver(CLocalNotifications::distributed()) {}

CDNCAdReceiver::CDNCAdReceiver(const CLocalNotifications& notifications)
    : CAdReceiver(kAdScopeLocal, 0.0, kDNCDefaultAgingThreshold), _notifications(notifications) {
  // A pass that would follow a start at once finds nothing old enough to age: the set starts
  // empty.
  useWorker(false);
  listenTo(notifications, &CDNCAdReceiver::receivedUpdate,
           CDNCStrings::kKavraAdUpdateNotification, CDNCStrings::kDNCAdvertiserID);
}

CDNCAdReceiver::~CDNCAdReceiver() { endReceiving(); }

double CDNCAdReceiver::workerInterval() const { return agingInterval(agingThreshold()); }

void CDNCAdReceiver::notifyAdvertisers() {
  _notifications.send(CDNCStrings::kKavraForceAdUpdateNotification, CDNCStrings::kDNCReceiverID,
                      nullptr);
}

void CDNCAdReceiver::receive(const CAdvertisementRef& ad) {
  try {
    takeIn(ad);
  } catch (...) {
    // A record that cannot be stored (no service ID) is dropped; the set is still aged and
    // reported below.
  }
  reportAtBatchEnd();
}

void CDNCAdReceiver::agingPass() {
  try {
    if (ageAdvertisements()) updateListeners();
  } catch (...) {
  }
}

void CDNCAdReceiver::receivedUpdate(CFNotificationCenterRef, void* observer, const CStringRef&,
                                    const CStringRef& object, const CFDictionary* userInfo) {
  if (!observer || !userInfo) return;
  // The registration names the sender already; this keeps any other sender out whatever the
  // notification functions do.
  if (!object || *object != *CDNCStrings::kDNCAdvertiserID) return;
  auto* self = static_cast<CDNCAdReceiver*>(static_cast<CAdReceiver*>(observer));
  try {
    const CStringRef text = userInfo->getText(CDNCStrings::kDictKeyAdvertisement->getStringRef());
    if (!text) return;  // no record, or a value that is not text
    // Larger than any advertiser sends: not taken, so that one record costs bounded memory.
    if (text->getUTF8Length() > CDNCAdvertiser::kMaxRecordBytes) return;
    CAdvertisementRef ad(new CAdvertisement(text));
    // The lock that every call of the listeners takes first (see updateListeners); a stop from
    // inside a pass leaves the registration in place rather than wait for this callback.
    std::lock_guard<CCondition> flag(self->_receiving);
    if (self->_receiving.getConditionalValue() == 1) self->receive(ad);
  } catch (...) {
    // Not an <ad> element: ignored.
  }
}

}  // namespace kavra
