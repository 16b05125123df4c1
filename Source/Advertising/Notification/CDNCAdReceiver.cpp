// The local-notification receiver: record notifications taken in as they arrive, force
// notifications to the advertisers, and the slow aging worker.
#include "Advertising/Notification/CDNCAdReceiver.h"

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
    : CAdReceiver(kAdScopeLocal, 0.0, kDNCDefaultAgingThreshold),
      _notifications(notifications),
      _thread(new AgingThread(*this)) {}

CDNCAdReceiver::~CDNCAdReceiver() {
  unregisterForUpdates();
  try {
    // Wake a worker that waits for the flag; it sees that it is exiting and ends.
    _thread->exit();
    _receiving.set(1);
    _thread->sleepUntilThreadExits(true, 10);
  } catch (...) {
  }
}

CDNCAdReceiver::AgingThread::~AgingThread() {
  try {
    exit();
    sleepUntilThreadExits(true, 10);
  } catch (...) {
  }
}

void CDNCAdReceiver::AgingThread::runOnce() {
  _waitingForFlag = true;
  _owner._receiving.lockWhenValueSet(1);
  _waitingForFlag = false;
  if (!isThreadExiting() && !_skipNextPass.exchange(false)) _owner.agingPass();
  _owner._receiving.unlock();
}

void CDNCAdReceiver::startReceiving() {
  {
    std::lock_guard<CCondition> flag(_receiving);
    const double interval = agingInterval(agingThreshold());
    // A pass that would follow at once finds nothing old enough to age: the set starts empty.
    // A worker asleep mid-interval keeps its next pass.
    if (_thread->isThreadRunning()) {
      _thread->setSleepInterval(interval);
      if (_thread->waitingForFlag() && !receiving()) _thread->skipNextPass();
    } else {
      _thread->skipNextPass();
      _thread->run(interval);
    }
    CAdReceiver::startReceiving();
  }
  registerForUpdates();
  notifyAdvertisers();
}

void CDNCAdReceiver::stopReceiving(bool wait) {
  unregisterForUpdates();
  CAdReceiver::stopReceiving(wait);
}

void CDNCAdReceiver::registerForUpdates() {
  std::lock_guard guard(_registrationMutex);
  if (_registered) return;
  _notifications.registerFor(this, &CDNCAdReceiver::receivedUpdate,
                             CDNCStrings::kKavraAdUpdateNotification,
                             CDNCStrings::kDNCAdvertiserID);
  _registered = true;
}

void CDNCAdReceiver::unregisterForUpdates() noexcept {
  std::lock_guard guard(_registrationMutex);
  if (!_registered) return;
  try {
    _notifications.unregister(this);
  } catch (...) {
  }
  _registered = false;
}

void CDNCAdReceiver::notifyAdvertisers() {
  _notifications.send(CDNCStrings::kKavraForceAdUpdateNotification, CDNCStrings::kDNCReceiverID,
                      nullptr);
}

void CDNCAdReceiver::receive(const CAdvertisementRef& ad) {
  try {
    if (ad && ad->removalFlag()) {
      removeAdvertisement(ad->serviceID());
    } else if (ad) {
      receiveAdvertisement(ad, nullptr);
    }
  } catch (...) {
    // A record that cannot be stored (no service ID) is dropped; the set is still aged and
    // reported below.
  }
  try {
    ageAdvertisements();
    updateListeners();
  } catch (...) {
  }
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
  try {
    const CStringRef text = userInfo->getText(CDNCStrings::kDictKeyAdvertisement->getStringRef());
    if (!text) return;  // no record, or a value that is not text
    CAdvertisementRef ad(new CAdvertisement(text));
    static_cast<CDNCAdReceiver*>(observer)->receive(ad);
  } catch (...) {
    // Not an <ad> element: ignored.
  }
}

}  // namespace kavra
