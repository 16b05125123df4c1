// The multicast advertiser: periodic full and repeat datagrams, removal datagrams, and the
// force notifications between the advertisers and receivers of one machine.
#include "Advertising/Multicast/CMAdvertiser.h"

#include <exception>
#include <mutex>

#include "Advertising/Multicast/CMulticastGroupSender.h"
#include "Advertising/Multicast/CMulticastStrings.h"
#include "Ostrix/CException.h"

namespace kavra {

using ostrix::CStringRef;

namespace {

int timeToLive(unsigned long scope) { return (scope & kAdScopeNetwork) ? 1 : 0; }

constexpr const char* kIntervalName = "the broadcast interval";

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
      _forceUpdates(notifications, this, &CMAdvertiser::forceAdUpdate,
                    CMulticastStrings::kKavraForceAdUpdateNotification,
                    CMulticastStrings::kMulticastReceiverID),
      _notifications(notifications),
      _thread(new CFlagThread(_advertising, [this] { broadcast(false); })) {
  CFlagThread::checkInterval(broadcastInterval, kIntervalName);
  if (!_sendSocket) throw ostrix::CNullPointerException("Error: sender is null!");
  _sendSocket->setTTL(timeToLive(scope));
}

CMAdvertiser::~CMAdvertiser() {
  try {
    stopAdvertising();
  } catch (...) {
  }
  _forceUpdates.end();
  _thread->end();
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
  CFlagThread::checkInterval(seconds, kIntervalName);
  CAdvertiser::setBroadcastInterval(seconds);
  std::lock_guard guard(_advertising);
  _thread->setSleepInterval(seconds);
}

// --- Records --------------------------------------------------------------------------------

CAdvertisementRef CMAdvertiser::privateCopy(const IAdvertisementRef& ad) const {
  return CAdvertiser::privateCopy(ad, false, kMaxDatagramSize, "one multicast datagram");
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
  EntryMap removed;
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

void CMAdvertiser::sendRemovals(const EntryMap& entries) {
  std::exception_ptr failure;
  for (const auto& [id, entry] : entries) {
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
  sendAdvertisement(removalRecord(ad->serviceID()));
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
        sendAdvertisement(repeatRecord(id));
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
  startWorker(*_thread, [this] { broadcast(false); });
  _forceUpdates.begin();
}

void CMAdvertiser::stopAdvertising() {
  if (_advertising.get() == 0) return;
  _forceUpdates.end();
  CAdvertiser::stopAdvertising();
  std::lock_guard guard(*_mutex);
  // Receivers forget the records: the next broadcast sends them in full.
  for (auto& [id, entry] : _advertisements) entry.countdown = 0;
  sendRemovals(_advertisements);
}

}  // namespace kavra
