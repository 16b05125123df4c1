// The real receiver base, fed by hand as a transport feeds it: its transport-side operations
// opened up for tests of the base and of its users (service manager, client discovery).
#pragma once

#include "Advertising/CAdReceiver.h"
#include "KavraSupport/CCondition.h"

namespace kavra::test {

class CHandFedReceiver : public CAdReceiver {
 public:
  explicit CHandFedReceiver(unsigned long scope = 3, double agingThreshold = 30.0,
                            double updateFrequency = 5.0)
      : CAdReceiver(scope, updateFrequency, agingThreshold) {}
  using CAdReceiver::ageAdvertisements;
  using CAdReceiver::clearAdvertisements;
  using CAdReceiver::filterAd;
  using CAdReceiver::findAdvertisementByID;
  using CAdReceiver::insertAdvertisement;
  using CAdReceiver::receiveAdvertisement;
  using CAdReceiver::receivingAdsForService;
  using CAdReceiver::removeAdvertisement;
  using CAdReceiver::reportArrivals;
  using CAdReceiver::takeIn;
  using CAdReceiver::updateListeners;
  // The on/off flag, whose lock a transport's worker holds for a whole pass.
  CCondition& flag() { return _receiving; }
};

}  // namespace kavra::test
