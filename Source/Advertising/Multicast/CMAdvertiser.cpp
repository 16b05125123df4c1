// The multicast advertiser: full, repeat and removal datagrams, and the force notifications
// between the advertisers and receivers of one machine.
#include "Advertising/Multicast/CMAdvertiser.h"

#include <mutex>

#include "Advertising/Multicast/CMulticastGroupSender.h"
#include "Advertising/Multicast/CMulticastStrings.h"
#include "Ostrix/CException.h"

namespace kavra {

using ostrix::CStringRef;

namespace {

// A time to live of 0 keeps datagrams on this machine; 1 lets them reach the local network, but no
// router passes them on.
int timeToLive(unsigned long scope) { return (scope & kAdScopeNetwork) ? 1 : 0; }

IAdvertiserRef makeMulticastAdvertiser(unsigned long scope, double broadcastInterval,
                                       unsigned int multicastAddress,
                                       unsigned short multicastPort) {
  return IAdvertiserRef(
      new CMAdvertiser(scope, broadcastInterval, multicastAddress, multicastPort));
}

// IAdvertiser::New(kMulticastAdKind, ...) and CAdvertiser::NewMulticastAdvertiser build this
// transport.
[[maybe_unused]] const bool kRegistered =
    (CAdvertiser::registerMulticastTransport(&makeMulticastAdvertiser), true);

constexpr CAdvertiser::Carrier kCarrier{"one multicast datagram", CMAdvertiser::kMaxDatagramSize,
                                        false, true};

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
    : CAdvertiser(scope, broadcastInterval, kCarrier),
      _datagrams(sender),
      _notifications(notifications) {
  if (!_datagrams) throw ostrix::CNullPointerException("Error: sender is null!");
  // A sender supplied by the caller may carry another time to live, so it is set here to match the
  // scope.
  _datagrams->setTTL(timeToLive(scope));
  answerForceRequests(notifications, CMulticastStrings::kKavraForceAdUpdateNotification,
                      CMulticastStrings::kMulticastReceiverID);
}

// Ends advertising while the overrides and the sender still exist; in the base destructor, virtual
// calls would no longer reach this class.
CMAdvertiser::~CMAdvertiser() { endAdvertising(); }

void CMAdvertiser::setScope(unsigned long scope) {
  if (scope == this->scope()) return;
  CAdvertiser::setScope(scope);
  std::lock_guard guard(_advertising);
  _datagrams->setTTL(timeToLive(scope));
}

// Every record must be an Entry: publish, withdraw and periodicPass downcast to it, unchecked, to
// reach the countdown.
std::unique_ptr<CAdvertiser::Record> CMAdvertiser::newRecord(const CAdvertisementRef& copy) {
  return std::make_unique<Entry>(copy);
}

void CMAdvertiser::send(const IAdvertisementRef& ad) {
  const CStringRef text = ad->toXMLString(false);
  // The length is counted in UTF-8 bytes, not characters, to match the pointer.
  _datagrams->send(text->getUTF8Ptr(), text->getUTF8Length());
}

void CMAdvertiser::publish(Record& record) {
  auto& entry = static_cast<Entry&>(record);
  // Restarts the cycle: with a ratio of 2, one full record is followed by two repeats, then the
  // next full one. A ratio of 0 sends every record in full.
  entry.countdown = repeatRatio();
  entry.copy->setScope(scope());
  send(entry.copy);
}

void CMAdvertiser::withdraw(Record& record) {
  // Receivers forget the record: the next pass after a start sends it in full.
  static_cast<Entry&>(record).countdown = 0;
  send(removalRecord(record.copy->serviceID()));
}

void CMAdvertiser::periodicPass() {
  forEachRecord([this](const CStringRef& id, Record& record) {
    auto& entry = static_cast<Entry&>(record);
    // Repeats carry the ID for receivers that already store the record; those without it ignore
    // them until the next full one.
    if (entry.countdown > 0) {
      --entry.countdown;
      send(repeatRecord(id));
    } else {
      publish(entry);
    }
  });
  // Comes after the loop, so one notification covers the whole pass and its datagrams are already
  // sent when receivers read.
  published();
}

void CMAdvertiser::published() { notifyReceivers(); }

// Both directions share one notification name and differ in the sender ID. Advertisers listen for
// the receiver's ID, so this call does not set off their own force handling.
void CMAdvertiser::notifyReceivers() {
  _notifications.send(CMulticastStrings::kKavraForceAdUpdateNotification,
                      CMulticastStrings::kMulticastAdvertiserID, nullptr);
}

}  // namespace kavra
