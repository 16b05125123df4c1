// The local-notification advertiser: posts every record it holds as a distributed notification
// to the processes of this machine, at once when it changes and again every broadcast interval.
#pragma once

#include <cstddef>
#include <map>

#include "Advertising/CAdvertisement.h"
#include "Advertising/CAdvertiser.h"
#include "Advertising/CFlagThread.h"
#include "Advertising/Multicast/CLocalNotifications.h"
#include "Ostrix/CMutex.h"

namespace kavra {

// The advertiser of kind kDNCAdKind. Its scope is always kAdScopeLocal; its broadcast interval
// starts at kDNCDefaultBroadcastInterval. A record notification carries the record's text with
// the XML declaration (CDNCStrings); a removal travels the same way as a removal record. A
// starting receiver's force notification makes it post every record at once.
//
// Locks: the flag's lock (held by the worker for a whole pass) before _mutex (the records and
// the sending). Every public operation may be called from any thread.
class CDNCAdvertiser : public CAdvertiser {
 public:
  // Largest record text (with the XML declaration, in UTF-8 bytes) the advertiser takes: far
  // above any real record, and well inside what one bus message may carry.
  static constexpr std::size_t kMaxRecordBytes = 64 * 1024;

  // On the process's distributed notifications.
  CDNCAdvertiser();
  // On the given notification functions (tests use in-process ones).
  explicit CDNCAdvertiser(const CLocalNotifications& notifications);
  // Stops advertising (every record's removal is posted) and ends the worker without waiting
  // out its interval.
  ~CDNCAdvertiser() override;

  CDNCAdvertiser(const CDNCAdvertiser&) = delete;
  CDNCAdvertiser& operator=(const CDNCAdvertiser&) = delete;

  // Throws CParamException "DNC advertiser capable of local advertising only!" for any scope
  // but kAdScopeLocal; the scope stays 1.
  void setScope(unsigned long scope) override;
  // Takes effect at the worker's next sleep (after a pass in progress). Throws
  // CParamException for a value that is not a number greater than 0.
  void setBroadcastInterval(double seconds) override;

  // Stores a private copy of `ad` (every attribute, scope set to 1) and, while advertising,
  // posts it at once. Throws CParamException "failed to add advertisement" for a service ID
  // already stored, CParamException giving the size and the limit for a record larger than
  // kMaxRecordBytes, CNullPointerException for a null record or one without service ID.
  void addAdvertisement(const IAdvertisementRef& ad) override;
  // As addAdvertisement, replacing a record stored under the same ID.
  void replaceAdvertisement(const IAdvertisementRef& ad) override;
  // Forgets the record with `ad`'s service ID and posts its removal (whether advertising or
  // not). An unknown ID changes nothing.
  void removeAdvertisement(const IAdvertisementRef& ad) override;
  void removeAllAdvertisements() override;

  // Posts every record at once (they are out when this returns) and every broadcast interval
  // after, and answers force notifications.
  void startAdvertising() override;
  // Posts the removal of every record and keeps them for a later start. A no-op when stopped.
  void stopAdvertising() override;

  // Posts every stored record, in service-ID order.
  void broadcast();
  // Posts one record notification carrying `ad`.
  void sendAdvertisement(const IAdvertisementRef& ad);
  // Posts the removal record of `ad`'s service ID.
  void stopAdvertisement(const IAdvertisementRef& ad);
  // Forgets the record of `serviceID` and posts its removal; _mutex held by the caller.
  void deleteAdvertisement(const ostrix::CStringRef& serviceID);

  // The callback of force notifications: `observer` is the advertiser that registered. Posts
  // every record while advertising (after a periodic pass in progress). Never throws.
  static void forceAdUpdate(CFNotificationCenterRef center, void* observer,
                            const ostrix::CStringRef& name, const ostrix::CStringRef& object,
                            const CFDictionary* userInfo);

 private:
  using RecordMap = std::map<ostrix::CStringRef, CAdvertisementRef, ostrix::CStringLess>;

  // The private copy that add and replace store, checked against kMaxRecordBytes.
  CAdvertisementRef privateCopy(const IAdvertisementRef& ad) const;
  // Stores the copy (refusing a stored ID unless `replace`), then posts it while advertising.
  void store(const CAdvertisementRef& copy, bool replace);

  CLocalNotifications _notifications;
  CLocalRegistration _forceUpdates;  // force notifications of starting receivers
  ostrix::CMutexRef _mutex;
  RecordMap _advertisements;
  // The advertising thread: broadcast() every broadcast interval while advertising. Last, so
  // that it is destroyed (and waits for the worker) before the members it uses.
  CFlagThreadRef _thread;
};

}  // namespace kavra
