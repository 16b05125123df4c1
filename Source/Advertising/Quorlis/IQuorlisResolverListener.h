// What a CQuorlisAdvertisement tells about its resolution.
#pragma once

#include "Ostrix/CSharedObject.h"

namespace kavra {

class CQuorlisAdvertisement;
using CQuorlisAdvertisementRef = ostrix::TSharedRef<CQuorlisAdvertisement>;

// Called on the thread that started the resolution, while its run loop runs (the failed start
// from startResolving itself, with the instance's lock held). Not owned by the instance.
class IQuorlisResolverListener {
 public:
  // A burst of replies has ended: getAddresses gives the complete new list.
  virtual void didResolveService(const CQuorlisAdvertisementRef& instance) = 0;
  // The resolution could not be started.
  virtual void didNotResolveService(const CQuorlisAdvertisementRef& instance) = 0;
  virtual void didUpdateServiceTextRecord(const CQuorlisAdvertisementRef& instance) = 0;

 protected:
  ~IQuorlisResolverListener() = default;
};

}  // namespace kavra
