// The advertiser interface: publishes a set of advertisement records over one transport for as
// long as it is switched on. Create one with IAdvertiser::New and hold it in an IAdvertiserRef.
#pragma once

#include "Advertising/IAdvertisement.h"
#include "Ostrix/CSharedObject.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

class IAdvertiser;
using IAdvertiserRef = ostrix::TSharedRef<IAdvertiser>;

class KAVRA_EXPORT IAdvertiser : public ostrix::CSharedObject {
 public:
  // Seconds between two periodic broadcasts, for callers that have no interval of their own.
  static constexpr double kDefaultBroadcastInterval = 2.0;
  // The longest broadcast interval a repeating transport takes: one day.
  static constexpr double kMaxBroadcastInterval = 86'400.0;

  // Destroying an advertiser stops it first (its records are withdrawn from the transport).
  ~IAdvertiser() override = default;

  // Scope bits (kAdScopeLocal, kAdScopeNetwork) written into every record this advertiser
  // publishes. Any thread.
  virtual void setScope(unsigned long scope) = 0;
  virtual unsigned long scope() const = 0;

  // Seconds between two periodic broadcasts of a transport that repeats its records: such a
  // transport throws CParamException naming the value for one that is not a number greater
  // than 0 and at most kMaxBroadcastInterval.
  virtual void setBroadcastInterval(double seconds) = 0;
  virtual double broadcastInterval() const = 0;

  // How many short repeat records a transport may send between two full ones (1 initially).
  virtual void setRepeatRatio(int ratio) = 0;
  virtual int repeatRatio() const = 0;

  // Stores a private copy of `ad` under its service ID; published while advertising is on.
  // Throws CParamException "failed to add advertisement" when the ID is already stored (the
  // stored record is unchanged), and the transport's own CParamException for a record it cannot
  // carry.
  virtual void addAdvertisement(const IAdvertisementRef& ad) = 0;
  // Stores a private copy of `ad` under its service ID whether or not one was stored.
  virtual void replaceAdvertisement(const IAdvertisementRef& ad) = 0;
  // Forgets the record with `ad`'s service ID and withdraws it from the transport. An unknown
  // ID changes nothing.
  virtual void removeAdvertisement(const IAdvertisementRef& ad) = 0;
  // removeAdvertisement for every stored record.
  virtual void removeAllAdvertisements() = 0;

  // Publishes every stored record, now and until stopped. Any thread.
  virtual void startAdvertising() = 0;
  // Withdraws the records from the transport but keeps them for a later start. A no-op when
  // not advertising. Any thread.
  virtual void stopAdvertising() = 0;
  // Whether advertising is switched on. Any thread.
  virtual bool advertising() const = 0;

  // A new advertiser of the given kind (kDefaultAdKind stands for the configured default), or
  // null for a kind that names no transport. The scope, interval, IPv4 group (most significant
  // byte first: 226.45.45.45 is 0xE22D2D2D) and UDP port are used by the transports that need
  // them. Throws CParamException naming the kind when that kind's transport is not part of this
  // build, and the transport's own exceptions when it cannot be set up.
  static IAdvertiserRef New(IAdvertisement::AdvertisementKind kind, unsigned long scope,
                            double broadcastInterval, unsigned int multicastAddress,
                            unsigned short multicastPort);
};

}  // namespace kavra
