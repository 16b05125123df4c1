// The multicast advertiser: sends every record it holds as a UDP datagram to one IPv4 multicast
// group at every broadcast interval (in full, or as a short repeat record in between), and
// tells the multicast receivers of this machine to read at once.
#pragma once

#include <cstddef>
#include <map>

#include "Advertising/CAdvertisement.h"
#include "Advertising/CAdvertiser.h"
#include "Advertising/CFlagThread.h"
#include "Advertising/Multicast/CLocalNotifications.h"
#include "Advertising/Multicast/IDatagramSender.h"
#include "Ostrix/CMutex.h"

namespace kavra {

class CMAdvertiser : public CAdvertiser {
 public:
  // The largest datagram a multicast receiver reads: a record whose <ad> element is longer in
  // UTF-8 could never be received, so it is refused.
  static constexpr std::size_t kMaxDatagramSize = 1400;

  // Sends to the group `multicastAddress` (IPv4, most significant byte first) and `port`, with
  // the time-to-live value of `scope` (1 with kAdScopeNetwork, else 0). Not advertising; the
  // thread is not started. Throws CParamException for a broadcast interval that is not a number
  // greater than 0, and the socket's exception when the group cannot be set up.
  CMAdvertiser(unsigned long scope, double broadcastInterval, unsigned int multicastAddress,
               unsigned short multicastPort);
  // The same on a datagram sender and local notifications of the caller's choice (tests).
  CMAdvertiser(unsigned long scope, double broadcastInterval, const IDatagramSenderRef& sender,
               const CLocalNotifications& notifications);
  // Stops advertising (removal records for every record) and ends the thread at once, without
  // waiting out an interval. Never throws.
  ~CMAdvertiser() override;

  // A new scope also changes the time-to-live of later datagrams; stored records get it at
  // their next full send. Waits for a broadcast in progress.
  void setScope(unsigned long scope) override;
  // Takes effect at the thread's next sleep; waits for a broadcast in progress. Throws
  // CParamException for a value that is not a number greater than 0.
  void setBroadcastInterval(double seconds) override;

  // Stores a private copy with this advertiser's scope, sent in full at the next broadcast.
  // Throws CNullPointerException for a null record or one without service ID, CParamException
  // "failed to add advertisement" for an ID already stored, and CParamException giving the size
  // and the limit for a record whose datagram would exceed kMaxDatagramSize.
  void addAdvertisement(const IAdvertisementRef& ad) override;
  // The same, replacing a stored record of that ID (then sent in full at the next broadcast).
  void replaceAdvertisement(const IAdvertisementRef& ad) override;
  // Forgets the record and sends one removal record for it, advertising or not. An unknown ID
  // (or a null record) sends nothing. Throws the sender's exception when the removal cannot be
  // sent (the record is forgotten all the same).
  void removeAdvertisement(const IAdvertisementRef& ad) override;
  void removeAllAdvertisements() override;

  // When not advertising yet, broadcasts at once, so the records are out when this returns (a
  // failure is left to the periodic broadcasts); then the thread broadcasts at every interval.
  // Registers for the force notifications of starting receivers of this machine.
  void startAdvertising() override;
  // Ends the registration, switches off (after a broadcast in progress) and sends a removal
  // record for every stored record; the records stay stored. A no-op when not advertising.
  void stopAdvertising() override;

  // One broadcast: every record in service-ID order, in full when `full` or when its countdown
  // of repeat records has run out, otherwise as a repeat record; then the force notification to
  // this machine's receivers. A send that fails ends the broadcast and is thrown.
  void broadcast(bool full);
  // Sends `ad`'s <ad> element (without XML declaration) as one datagram.
  void sendAdvertisement(const IAdvertisementRef& ad);
  // Sends the removal record of `ad`'s service ID.
  void stopAdvertisement(const IAdvertisementRef& ad);
  // Forgets the record of `serviceID` and sends its removal record; the caller holds _mutex.
  void deleteAdvertisement(const ostrix::CStringRef& serviceID);
  // Posts the force notification that makes this machine's multicast receivers read at once.
  void notifyReceivers();

  // Notification callback: a starting receiver of this machine asks for everything; `observer`
  // is the advertiser. Sends every record in full. Never throws.
  static void forceAdUpdate(CFNotificationCenterRef center, void* observer,
                            const ostrix::CStringRef& name, const ostrix::CStringRef& object,
                            const CFDictionary* userInfo);

 private:
  struct Entry {
    CAdvertisementRef copy;
    int countdown = 0;  // repeat records still due before the next full one
  };
  using EntryMap = std::map<ostrix::CStringRef, Entry, ostrix::CStringLess>;

  CAdvertisementRef privateCopy(const IAdvertisementRef& ad) const;
  // Sends the removal record of every entry, each attempted; throws the first failure.
  void sendRemovals(const EntryMap& entries);

  ostrix::CMutexRef _mutex;
  EntryMap _advertisements;
  IDatagramSenderRef _sendSocket;
  CLocalRegistration _forceUpdates;  // force notifications of starting receivers
  CLocalNotifications _notifications;
  // The advertising thread: a periodic broadcast(false) while advertising. Last, so that it is
  // destroyed (and waits for the worker) before the members it uses.
  CFlagThreadRef _thread;
};

}  // namespace kavra
