// The local-notification advertiser: record and removal notifications, and the records the
// notification center can carry.
#include "Advertising/Notification/CDNCAdvertiser.h"

#include "Advertising/Notification/CDNCStrings.h"
#include "KavraSupport/CDistributedNotificationCenter.h"
#include "KavraSupport/CFUtil.h"
#include "Ostrix/CException.h"

namespace kavra {

namespace {

IAdvertiserRef makeDNCAdvertiser(unsigned long /*scope: always local*/) {
  return IAdvertiserRef(new CDNCAdvertiser());
}

// IAdvertiser::New(kDNCAdKind, ...) and CAdvertiser::NewDNCAdvertiser() build this transport.
[[maybe_unused]] const bool kRegistered =
    (CAdvertiser::registerTransport(CAdvertiser::kDNCTransport, &makeDNCAdvertiser), true);

constexpr CAdvertiser::Carrier kCarrier{"one local notification", CDNCAdvertiser::kMaxRecordBytes,
                                        true, true};

// Both checkCarriable and post build their user information here, so the dictionary that is
// checked has the same form as the one that is sent.
CFDictionary userInfoOf(const IAdvertisement& ad) {
  CFDictionary userInfo;
  CFUtil::CFDictAdd(userInfo, CDNCStrings::kDictKeyAdvertisement, ad.toXMLString(true));
  return userInfo;
}

}  // namespace

CDNCAdvertiser::CDNCAdvertiser() : CDNCAdvertiser(CLocalNotifications::distributed()) {}

CDNCAdvertiser::CDNCAdvertiser(const CLocalNotifications& notifications)
    : CAdvertiser(kAdScopeLocal, kDNCDefaultBroadcastInterval, kCarrier),
      _notifications(notifications) {
  // The name and sender match what CDNCAdReceiver::notifyAdvertisers posts, which is how a
  // starting receiver gets its answer.
  answerForceRequests(notifications, CDNCStrings::kKavraForceAdUpdateNotification,
                      CDNCStrings::kDNCReceiverID);
}

// Stopping has to happen here, not in the base destructor: by then withdraw would no longer
// dispatch to this class and _notifications would be gone, so no removal could be posted.
CDNCAdvertiser::~CDNCAdvertiser() { endAdvertising(); }

// Nothing is stored, because the only value let through is the one the constructor already gave
// the base.
void CDNCAdvertiser::setScope(unsigned long scope) {
  if (scope != kAdScopeLocal) throw ostrix::CParamException(CDNCStrings::kLocalOnlyMessage);
}

void CDNCAdvertiser::checkCarriable(const CAdvertisement& copy) const {
  const CFDictionary userInfo = userInfoOf(copy);
  CDistributedNotificationCenter::checkPostable(CDNCStrings::kKavraAdUpdateNotification,
                                                CDNCStrings::kDNCAdvertiserID, &userInfo);
}

void CDNCAdvertiser::post(const IAdvertisementRef& ad) {
  const CFDictionary userInfo = userInfoOf(*ad);
  _notifications.send(CDNCStrings::kKavraAdUpdateNotification, CDNCStrings::kDNCAdvertiserID,
                      &userInfo);
}

// The scope is written into the copy before post turns it into text; set afterwards, it would be
// missing from this broadcast.
void CDNCAdvertiser::publish(Record& record) {
  record.copy->setScope(scope());
  post(record.copy);
}

// Only the service ID is needed. The removal goes out under the same name and sender as a normal
// record, so it reaches receivers through the same callback, CDNCAdReceiver::receivedUpdate.
void CDNCAdvertiser::withdraw(Record& record) { post(removalRecord(record.copy->serviceID())); }

}  // namespace kavra
