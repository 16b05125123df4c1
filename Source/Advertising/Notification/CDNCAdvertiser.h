// The local-notification advertiser: posts every record it holds as a distributed notification
// to the processes of this machine, at once when it changes and again every broadcast interval.
#pragma once

#include <cstddef>

#include "Advertising/CAdvertiser.h"
#include "Advertising/CLocalNotifications.h"

namespace kavra {

// The advertiser of kind kDNCAdKind, a periodic transport on the advertiser base (CAdvertiser).
// Its scope is always kAdScopeLocal; its broadcast interval starts at
// kDNCDefaultBroadcastInterval. A record notification carries the record's text with the XML
// declaration (CDNCStrings); a removal travels the same way as a removal record. A starting
// receiver's force notification makes it post every record at once.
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

  // Throws CParamException "DNC advertiser capable of local advertising only!" for any scope
  // but kAdScopeLocal; the scope stays 1.
  void setScope(unsigned long scope) override;

 protected:
  // Refuses (CParamException) a record that the notification center cannot carry: text that
  // is not UTF-8, or that holds a NUL byte.
  void checkCarriable(const CAdvertisement& copy) const override;
  void publish(Record& record) override;
  void withdraw(Record& record) override;

 private:
  // Posts one record notification carrying `ad`.
  void post(const IAdvertisementRef& ad);

  CLocalNotifications _notifications;
};

}  // namespace kavra
