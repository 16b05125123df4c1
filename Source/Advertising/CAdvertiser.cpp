// The advertiser base and the advertiser factories.
#include "Advertising/CAdvertiser.h"

#include <array>
#include <mutex>

#include "Advertising/Multicast/CMAdvertiser.h"
#include "Ostrix/CException.h"

namespace kavra {

namespace {

struct TransportRegistry {
  std::mutex mutex;
  std::array<CAdvertiser::TransportFactory, 3> factories{};
};

TransportRegistry& registry() {
  static TransportRegistry instance;
  return instance;
}

CAdvertiser::TransportFactory registered(CAdvertiser::Transport transport) {
  auto& r = registry();
  std::lock_guard guard(r.mutex);
  return r.factories.at(transport);
}

IAdvertiserRef make(CAdvertiser::Transport transport, unsigned long scope, const char* what) {
  const CAdvertiser::TransportFactory factory = registered(transport);
  if (!factory) {
    ostrix::CParamException error("no advertiser transport for ");
    error.concatMessage("%s is part of this build", what);
    throw error;
  }
  return factory(scope);
}

}  // namespace

CAdvertiser::CAdvertiser(unsigned long scope, double broadcastInterval)
    : _advertising(0), _scope(scope), _broadcastInterval(broadcastInterval), _repeatRatio(1) {}

CAdvertiser::~CAdvertiser() = default;

void CAdvertiser::startAdvertising() { _advertising.set(1); }

void CAdvertiser::stopAdvertising() {
  _advertising.lock();
  if (_advertising.getConditionalValue() != 0) {
    _advertising.unlockAndSetValue(0);
  } else {
    _advertising.unlock();
  }
}

bool CAdvertiser::advertising() const { return _advertising.get() > 0; }

// --- Factories ------------------------------------------------------------------------------

IAdvertiserRef IAdvertiser::New(IAdvertisement::AdvertisementKind kind, unsigned long scope,
                                double broadcastInterval, unsigned int multicastAddress,
                                unsigned short multicastPort) {
  if (kind == IAdvertisement::kDefaultAdKind) kind = IAdvertisement::kDefaultAdvertisementKind;
  switch (kind) {
    case IAdvertisement::kDNCAdKind:
      return CAdvertiser::NewDNCAdvertiser();
    case IAdvertisement::kMulticastAdKind:
      return CAdvertiser::NewMulticastAdvertiser(scope, broadcastInterval, multicastAddress,
                                                 multicastPort);
    case IAdvertisement::kQuorlisAdKind:
      return CAdvertiser::NewQuorlisAdvertiser2(scope);
    default:
      return nullptr;
  }
}

CAdvertiser::TransportFactory CAdvertiser::registerTransport(Transport transport,
                                                             TransportFactory factory) {
  auto& r = registry();
  std::lock_guard guard(r.mutex);
  auto& slot = r.factories.at(transport);
  const TransportFactory previous = slot;
  slot = factory;
  return previous;
}

IAdvertiserRef CAdvertiser::NewDNCAdvertiser() {
  return make(kDNCTransport, kAdScopeLocal, "advertisement kind 1 (local notifications)");
}

IAdvertiserRef CAdvertiser::NewMulticastAdvertiser(unsigned long scope, double broadcastInterval,
                                                   unsigned int multicastAddress,
                                                   unsigned short multicastPort) {
  return IAdvertiserRef(
      new CMAdvertiser(scope, broadcastInterval, multicastAddress, multicastPort));
}

IAdvertiserRef CAdvertiser::NewQuorlisAdvertiser2(unsigned long scope) {
  return make(kQuorlisTransport, scope, "advertisement kind 3 (DNS-SD)");
}

IAdvertiserRef CAdvertiser::NewQuorlisAdvertiser(unsigned long scope) {
  return make(kNetServiceTransport, scope, "the net-service advertiser");
}

}  // namespace kavra
