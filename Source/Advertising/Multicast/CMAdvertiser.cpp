// The multicast advertiser: periodic full and repeat datagrams, removal datagrams, and the
// force notifications between the advertisers and receivers of one machine.
#include "Advertising/Multicast/CMAdvertiser.h"

#include <cmath>
#include <utility>
#include <vector>

#include "Advertising/CXMLAdvertisement.h"
#include "Advertising/Multicast/CMulticastGroupSender.h"
#include "Advertising/Multicast/CMulticastStrings.h"
#include "Ostrix/CException.h"

namespace kavra {

using ostrix::CStringRef;

namespace {

int timeToLive(unsigned long scope) { return (scope & kAdScopeNetwork) ? 1 : 0; }

void checkInterval(double seconds) {
  if (!(seconds > 0) || std::isinf(seconds)) {
    ostrix::CParamException error("broadcast interval must be a number of seconds greater than 0, not ");
    error.concatMessage("%g", seconds);
    throw error;
  }
}

CAdvertisementRef flagRecord(const char* schema, const CStringRef& serviceID, bool removal) {
  CAdvertisementRef record(new CAdvertisement(ostrix::CSTR(schema)));
  if (removal) {
    record->setRemovalFlag(true);
  } else {
    record->setRepeatFlag(true);
  }
  record->setServiceID(serviceID);
  return record;
}

}  // namespace

CMAdvertiser::CMAdvertiser(unsigned long scope, double broadcastInterval,
                           unsigned int multicastAddress, unsigned short multicastPort)
    : CMAdvertiser(scope, broadcastInterval,
                   IDatagramSenderRef(new CMulticastGroupSender(multicastAddress, multicastPort,
                                                                timeToLive(scope))),
                   CLocalNotifications::distributed()) {}

CMAdvertiser::CMAdvertiser(unsigned long scope, double broadcastInterval,
                           const IDatagramSenderRef& sender,
                           const CLocalNotifications& notifications)
    : CAdvertiser(scope, broadcastInterval),
      _mutex(new ostrix::CMutex),
      _sendSocket(sender),
      _notifications(notifications),
      _thread(new AdvertisingThread(*this)) {
  checkInterval(broadcastInterval);
  if (!_sendSocket) throw ostrix::CNullPointerException("Error: sender is null!");
  _sendSocket->setTTL(timeToLive(scope));
}

CMAdvertiser::~CMAdvertiser() {
  try {
    stopAdvertising();
  } catch (...) {
  }
  unregisterForForceUpdates();
  try {
    // Wake a thread that waits for the flag; it sees that it is exiting and ends.
    _thread->exit();
    _advertising.lock();
    _advertising.unlockAndSetValue(1);
    _thread->sleepUntilThreadExits(true, 10);
  } catch (...) {
  }
}

// --- Settings -------------------------------------------------------------------------------

void CMAdvertiser::setScope(unsigned long scope) {
  if (scope == this->scope()) return;
  CAdvertiser::setScope(scope);
  std::lock_guard guard(_advertising);
  _sendSocket->setTTL(timeToLive(scope));
}

void CMAdvertiser::setBroadcastInterval(double seconds) {
  if (seconds == broadcastInterval()) return;
  checkInterval(seconds);
  CAdvertiser::setBroadcastInterval(seconds);
  std::lock_guard guard(_advertising);
  _thread->setSleepInterval(seconds);
}

// --- Records --------------------------------------------------------------------------------

CAdvertisementRef CMAdvertiser::privateCopy(const IAdvertisementRef& ad) const {
  if (!ad) throw ostrix::CNullPointerException("Error: advertisement is null!");
  CAdvertisementRef copy(new CAdvertisement(ad->toXMLString(true)));
  if (!copy->serviceID()) throw ostrix::CNullPointerException("Error: serviceID is null!");
  copy->setScope(scope());
  const std::size_t size = copy->toXMLString(false)->getUTF8Length();
  if (size > kMaxDatagramSize) {
    ostrix::CParamException error("advertisement ");
    error.concatMessage(
        "%@ does not fit one multicast datagram: its <ad> element is %zu bytes, receivers "
        "read at most %zu",
        copy->serviceID(), size, kMaxDatagramSize);
    throw error;
  }
  return copy;
}

void CMAdvertiser::addAdvertisement(const IAdvertisementRef& ad) {
  CAdvertisementRef copy = privateCopy(ad);
  bool added;
  {
    std::lock_guard guard(*_mutex);
    added = _advertisements.try_emplace(copy->serviceID(), Entry{copy, 0}).second;
  }
  if (!added) throw ostrix::CParamException("failed to add advertisement");
}

void CMAdvertiser::replaceAdvertisement(const IAdvertisementRef& ad) {
  CAdvertisementRef copy = privateCopy(ad);
  std::lock_guard guard(*_mutex);
  _advertisements[copy->serviceID()] = Entry{copy, 0};
}

void CMAdvertiser::removeAdvertisement(const IAdvertisementRef& ad) {
  if (!ad) return;
  const CStringRef serviceID = ad->serviceID();
  if (!serviceID) return;
  std::lock_guard guard(*_mutex);
  deleteAdvertisement(serviceID);
}

void CMAdvertiser::removeAllAdvertisements() {
  std::lock_guard guard(*_mutex);
  std::map<CStringRef, Entry, ostrix::CStringLess> removed;
  removed.swap(_advertisements);
  sendRemovals(removed);
}

void CMAdvertiser::deleteAdvertisement(const CStringRef& serviceID) {
  const auto found = _advertisements.find(serviceID);
  if (found == _advertisements.end()) return;
  const CAdvertisementRef copy = found->second.copy;
  _advertisements.erase(found);
  stopAdvertisement(copy);
}

void CMAdvertiser::sendRemovals(std::map<CStringRef, Entry, ostrix::CStringLess>& removed) {
  // Every removal is attempted; the first failure is reported after the others went out.
  std::exception_ptr failure;
  for (const auto& [id, entry] : removed) {
    try {
      stopAdvertisement(entry.copy);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// --- Sending --------------------------------------------------------------------------------

void CMAdvertiser::sendAdvertisement(const IAdvertisementRef& ad) {
  const CStringRef text = ad->toXMLString(false);
  _sendSocket->send(text->getUTF8Ptr(), text->getUTF8Length());
}

void CMAdvertiser::stopAdvertisement(const IAdvertisementRef& ad) {
  sendAdvertisement(flagRecord(kRemovedAdvertisementXMLSchema, ad->serviceID(), true));
}

void CMAdvertiser::broadcast(bool full) {
  {
    std::lock_guard guard(*_mutex);
    const int ratio = repeatRatio();
    const unsigned long currentScope = scope();
    for (auto& [id, entry] : _advertisements) {
      if (full) entry.countdown = 0;
      if (entry.countdown > 0) {
        --entry.countdown;
        sendAdvertisement(flagRecord(kRepeatedAdvertisementXMLSchema, id, false));
      } else {
        entry.countdown = ratio;
        entry.copy->setScope(currentScope);
        sendAdvertisement(entry.copy);
      }
    }
  }
  notifyReceivers();
}

void CMAdvertiser::notifyReceivers() {
  _notifications.send(CMulticastStrings::kKavraForceAdUpdateNotification,
                      CMulticastStrings::kMulticastAdvertiserID, nullptr);
}

void CMAdvertiser::forceAdUpdate(CFNotificationCenterRef /*center*/, void* observer,
                                 const CStringRef& /*name*/, const CStringRef& /*object*/,
                                 const CFDictionary* /*userInfo*/) {
  if (!observer) return;
  try {
    static_cast<CMAdvertiser*>(observer)->broadcast(true);
  } catch (...) {
    // A receiver that misses this answer hears the records at the next periodic broadcast.
  }
}

// --- Starting and stopping ------------------------------------------------------------------

void CMAdvertiser::startAdvertising() {
  _advertising.lock();
  try {
    if (!_thread->isThreadRunning()) {
      // The first broadcast happens here, so the records are out when this returns; the
      // thread's first pass would otherwise follow a thread start later.
      _firstPassDone = true;
      _thread->run(broadcastInterval());
    }
  } catch (...) {
    _firstPassDone = false;
    _advertising.unlock();
    throw;
  }
  try {
    if (_advertising.getConditionalValue() == 0) broadcast(false);
  } catch (...) {
    // The periodic broadcasts try again.
  }
  _advertising.unlockAndSetValue(1);
  registerForForceUpdates();
}

void CMAdvertiser::stopAdvertising() {
  if (_advertising.get() == 0) return;
  unregisterForForceUpdates();
  CAdvertiser::stopAdvertising();
  std::lock_guard guard(*_mutex);
  std::exception_ptr failure;
  for (auto& [id, entry] : _advertisements) {
    entry.countdown = 0;  // receivers forget the record: the next pass sends it in full
    try {
      stopAdvertisement(entry.copy);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void CMAdvertiser::registerForForceUpdates() {
  std::lock_guard guard(_registrationMutex);
  if (_registered) return;
  _notifications.registerFor(this, &CMAdvertiser::forceAdUpdate,
                             CMulticastStrings::kKavraForceAdUpdateNotification,
                             CMulticastStrings::kMulticastReceiverID);
  _registered = true;
}

void CMAdvertiser::unregisterForForceUpdates() noexcept {
  std::lock_guard guard(_registrationMutex);
  if (!_registered) return;
  try {
    _notifications.unregister(this);
  } catch (...) {
  }
  _registered = false;
}

// --- The thread -----------------------------------------------------------------------------

CMAdvertiser::AdvertisingThread::~AdvertisingThread() {
  exit();
  sleepUntilThreadExits(true, 10);
}

void CMAdvertiser::AdvertisingThread::runOnce() {
  _owner._advertising.lockWhenValueSet(1);
  std::lock_guard guard(_owner._advertising, std::adopt_lock);
  if (std::exchange(_owner._firstPassDone, false)) return;  // startAdvertising did it
  if (!isThreadExiting()) _owner.broadcast(false);
}

}  // namespace kavra
