// The local-notification advertiser: private copies, record and removal notifications, the
// periodic broadcast and the answer to force notifications.
#include "Advertising/Notification/CDNCAdvertiser.h"

#include <mutex>

#include "Advertising/Notification/CDNCStrings.h"
#include "KavraSupport/CFUtil.h"
#include "Ostrix/CException.h"

namespace kavra {

using ostrix::CStringRef;

namespace {

using Guard = std::lock_guard<ostrix::CMutex>;

IAdvertiserRef makeDNCAdvertiser(unsigned long /*scope: always local*/) {
  return IAdvertiserRef(new CDNCAdvertiser());
}

// IAdvertiser::New(kDNCAdKind, ...) and CAdvertiser::NewDNCAdvertiser() build this transport.
[[maybe_unused]] const bool kRegistered =
    (CAdvertiser::registerTransport(CAdvertiser::kDNCTransport, &makeDNCAdvertiser), true);

}  // namespace

CDNCAdvertiser::CDNCAdvertiser() : CDNCAdvertiser(CLocalNotifications::distributed()) {}

CDNCAdvertiser::CDNCAdvertiser(const CLocalNotifications& notifications)
    : CAdvertiser(kAdScopeLocal, kDNCDefaultBroadcastInterval),
      _notifications(notifications),
      _forceUpdates(notifications, this, &CDNCAdvertiser::forceAdUpdate,
                    CDNCStrings::kKavraForceAdUpdateNotification, CDNCStrings::kDNCReceiverID),
      _mutex(new ostrix::CMutex),
      _thread(new CFlagThread(_advertising, [this] { broadcast(); })) {}

CDNCAdvertiser::~CDNCAdvertiser() {
  try {
    stopAdvertising();
  } catch (...) {
  }
  _forceUpdates.end();
  _thread->end();
}

void CDNCAdvertiser::setScope(unsigned long scope) {
  if (scope != kAdScopeLocal) throw ostrix::CParamException(CDNCStrings::kLocalOnlyMessage);
}

void CDNCAdvertiser::setBroadcastInterval(double seconds) {
  if (seconds == broadcastInterval()) return;
  CFlagThread::checkInterval(seconds, "the broadcast interval");
  std::lock_guard<CCondition> flag(_advertising);
  _thread->setSleepInterval(seconds);
  CAdvertiser::setBroadcastInterval(seconds);
}

CAdvertisementRef CDNCAdvertiser::privateCopy(const IAdvertisementRef& ad) const {
  return CAdvertiser::privateCopy(ad, true, kMaxRecordBytes, "one local notification");
}

void CDNCAdvertiser::store(const CAdvertisementRef& copy, bool replace) {
  const CStringRef id = copy->serviceID();
  {
    Guard guard(*_mutex);
    auto [entry, inserted] = _advertisements.emplace(id, copy);
    if (!inserted) {
      if (!replace) throw ostrix::CParamException(CDNCStrings::kAddFailedMessage);
      entry->second = copy;
    }
  }
  // Under the flag's lock (taken before _mutex, as the worker does), so a stop on another
  // thread cannot fall between the check and the post and leave a withdrawn record posted.
  std::lock_guard<CCondition> flag(_advertising);
  if (_advertising.getConditionalValue() <= 0) return;
  Guard guard(*_mutex);
  // Removed or replaced meanwhile: that operation has posted what receivers must see.
  auto entry = _advertisements.find(id);
  if (entry != _advertisements.end() && entry->second.get() == copy.get()) sendAdvertisement(copy);
}

void CDNCAdvertiser::addAdvertisement(const IAdvertisementRef& ad) {
  store(privateCopy(ad), false);
}

void CDNCAdvertiser::replaceAdvertisement(const IAdvertisementRef& ad) {
  store(privateCopy(ad), true);
}

void CDNCAdvertiser::removeAdvertisement(const IAdvertisementRef& ad) {
  if (!ad) return;
  Guard guard(*_mutex);
  deleteAdvertisement(ad->serviceID());
}

void CDNCAdvertiser::removeAllAdvertisements() {
  Guard guard(*_mutex);
  while (!_advertisements.empty()) deleteAdvertisement(_advertisements.begin()->first);
}

void CDNCAdvertiser::deleteAdvertisement(const CStringRef& serviceID) {
  auto entry = _advertisements.find(serviceID);
  if (entry == _advertisements.end()) return;
  const CAdvertisementRef ad = entry->second;
  _advertisements.erase(entry);
  stopAdvertisement(ad);
}

void CDNCAdvertiser::stopAdvertisement(const IAdvertisementRef& ad) {
  sendAdvertisement(removalRecord(ad->serviceID()));
}

void CDNCAdvertiser::sendAdvertisement(const IAdvertisementRef& ad) {
  CFDictionary userInfo;
  CFUtil::CFDictAdd(userInfo, CDNCStrings::kDictKeyAdvertisement, ad->toXMLString(true));
  _notifications.send(CDNCStrings::kKavraAdUpdateNotification, CDNCStrings::kDNCAdvertiserID,
                      &userInfo);
}

void CDNCAdvertiser::broadcast() {
  Guard guard(*_mutex);
  for (auto& [id, ad] : _advertisements) {
    ad->setScope(scope());
    sendAdvertisement(ad);
  }
}

void CDNCAdvertiser::forceAdUpdate(CFNotificationCenterRef, void* observer, const CStringRef&,
                                   const CStringRef&, const CFDictionary*) {
  if (!observer) return;
  auto* self = static_cast<CDNCAdvertiser*>(observer);
  try {
    // A registration that outlived a stop racing with a start must not post anything.
    std::lock_guard<CCondition> flag(self->_advertising);
    if (self->_advertising.getConditionalValue() > 0) self->broadcast();
  } catch (...) {
  }
}

void CDNCAdvertiser::startAdvertising() {
  startWorker(*_thread, [this] { broadcast(); });
  _forceUpdates.begin();
}

void CDNCAdvertiser::stopAdvertising() {
  if (!advertising()) return;
  _forceUpdates.end();
  CAdvertiser::stopAdvertising();
  Guard guard(*_mutex);
  for (const auto& [id, ad] : _advertisements) stopAdvertisement(ad);
}

}  // namespace kavra
