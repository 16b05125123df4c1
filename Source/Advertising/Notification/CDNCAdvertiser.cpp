// The local-notification advertiser: private copies, record and removal notifications, the
// periodic broadcast and the answer to force notifications.
#include "Advertising/Notification/CDNCAdvertiser.h"

#include <mutex>
#include <vector>

#include "Advertising/CXMLAdvertisement.h"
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
      _mutex(new ostrix::CMutex),
      _thread(new AdvertisingThread(*this)) {}

CDNCAdvertiser::~CDNCAdvertiser() {
  try {
    stopAdvertising();
  } catch (...) {
  }
  try {
    _thread->exit();
    // A worker waiting for the flag wakes, sees that it is exiting and ends without a pass.
    _advertising.set(1);
    _thread->sleepUntilThreadExits(true, 10);
  } catch (...) {
  }
}

CDNCAdvertiser::AdvertisingThread::~AdvertisingThread() {
  try {
    exit();
    sleepUntilThreadExits(true, 10);
  } catch (...) {
  }
}

void CDNCAdvertiser::AdvertisingThread::runOnce() {
  _waitingForFlag = true;
  _owner._advertising.lockWhenValueSet(1);
  _waitingForFlag = false;
  try {
    if (!isThreadExiting()) _owner.broadcast();
  } catch (...) {
    // A failed pass ends here; the next one starts afresh.
  }
  _owner._advertising.unlock();
}

void CDNCAdvertiser::setScope(unsigned long scope) {
  if (scope != kAdScopeLocal) throw ostrix::CParamException(CDNCStrings::kLocalOnlyMessage);
}

void CDNCAdvertiser::setBroadcastInterval(double seconds) {
  if (seconds == broadcastInterval()) return;
  _advertising.lock();
  try {
    _thread->setSleepInterval(seconds);
    CAdvertiser::setBroadcastInterval(seconds);
  } catch (...) {
    _advertising.unlock();
    throw;
  }
  _advertising.unlock();
}

CAdvertisementRef CDNCAdvertiser::privateCopy(const IAdvertisementRef& ad) const {
  if (!ad) throw ostrix::CNullPointerException("Error: advertisement is null!");
  CAdvertisementRef copy(new CAdvertisement(ad->toXMLString(true)));
  if (!copy->serviceID()) throw ostrix::CNullPointerException("Error: serviceID is null!");
  copy->setScope(scope());
  const std::size_t size = copy->toXMLString(true)->getUTF8Length();
  if (size > kMaxRecordBytes) {
    ostrix::CParamException error("advertisement too large for local notifications: ");
    error.concatMessage("%zu bytes, limit %zu", size, kMaxRecordBytes);
    throw error;
  }
  return copy;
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
  CAdvertisementRef removal(
      new CAdvertisement(ostrix::CSTR(kRemovedAdvertisementXMLSchema)));
  removal->setRemovalFlag(true);
  removal->setServiceID(ad->serviceID());
  sendAdvertisement(removal);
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
  {
    // Holding the flag's lock keeps the worker where it is while we look at it.
    std::lock_guard<CCondition> flag(_advertising);
    bool workerWillPass = _thread->waitingForFlag();
    if (!_thread->isThreadRunning()) {
      _thread->run(broadcastInterval());
      workerWillPass = true;  // its first pass posts everything
    }
    const bool wasAdvertising = _advertising.getConditionalValue() > 0;
    CAdvertiser::startAdvertising();
    // A worker asleep between passes would leave a restarted advertiser silent for up to a
    // whole interval, so post now. (A worker just waking may post once more: harmless.)
    if (!wasAdvertising && !workerWillPass) broadcast();
  }
  _notifications.registerFor(this, &CDNCAdvertiser::forceAdUpdate,
                             CDNCStrings::kKavraForceAdUpdateNotification,
                             CDNCStrings::kDNCReceiverID);
}

void CDNCAdvertiser::stopAdvertising() {
  if (!advertising()) return;
  _notifications.unregister(this);
  CAdvertiser::stopAdvertising();
  Guard guard(*_mutex);
  for (const auto& [id, ad] : _advertisements) stopAdvertisement(ad);
}

}  // namespace kavra
