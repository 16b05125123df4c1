// What a CQuorlisPublisher tells about its registration.
#pragma once

#include "Ostrix/CSharedObject.h"
#include "Platform/DNSServiceDiscovery.h"

namespace kavra {

class CQuorlisPublisher;
using CQuorlisPublisherRef = ostrix::TSharedRef<CQuorlisPublisher>;

// Called on the thread that started the registration, while its run loop runs, with the
// publisher's lock held: a listener must not wait for another thread that needs the publisher.
// Not owned by the publisher.
class IQuorlisPublisherListener {
 public:
  // The registration holds its name.
  virtual void publishConfirmed(const CQuorlisPublisherRef& publisher) = 0;
  // The registration was refused with `error`; for a name conflict
  // (kDNSServiceDiscoveryNameConflict) the publisher is already registering the next
  // numbered name.
  virtual void publishFailed(const CQuorlisPublisherRef& publisher,
                             DNSServiceRegistrationReplyErrorType error) = 0;

 protected:
  ~IQuorlisPublisherListener() = default;
};

}  // namespace kavra
