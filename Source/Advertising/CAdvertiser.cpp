// The advertiser base and the advertiser factories.
#include "Advertising/CAdvertiser.h"

#include <mutex>

#include "Advertising/CTransportRegistry.h"
#include "Advertising/CXMLAdvertisement.h"
#include "Advertising/Multicast/CMAdvertiser.h"
#include "Ostrix/CException.h"

namespace kavra {

namespace {

CTransportRegistry<CAdvertiser::TransportFactory, 3>& registry() {
  static CTransportRegistry<CAdvertiser::TransportFactory, 3> instance;
  return instance;
}

IAdvertiserRef make(CAdvertiser::Transport transport, unsigned long scope, const char* what) {
  const CAdvertiser::TransportFactory factory = registry().find(transport);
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

void CAdvertiser::startWorker(CFlagThread& worker, const std::function<void()>& publish) {
  std::lock_guard flag(_advertising);
  const bool wasOff = _advertising.getConditionalValue() == 0;
  const bool fresh = !worker.isThreadRunning();
  if (fresh) worker.run(broadcastInterval());
  if (!wasOff) return;
  // Waiting for the flag (or just started), the worker would repeat at once what is published
  // here; asleep mid-interval, it keeps its next periodic pass.
  if (fresh || worker.waitingForFlag()) worker.skipNextPass();
  try {
    publish();
  } catch (...) {
    // The periodic passes try again.
  }
  CAdvertiser::startAdvertising();  // one level more of the lock, given back with the value 1
}

CAdvertisementRef CAdvertiser::removalRecord(const ostrix::CStringRef& serviceID) {
  CAdvertisementRef record(new CAdvertisement(ostrix::CSTR(kRemovedAdvertisementXMLSchema)));
  record->setRemovalFlag(true);
  record->setServiceID(serviceID);
  return record;
}

CAdvertisementRef CAdvertiser::repeatRecord(const ostrix::CStringRef& serviceID) {
  CAdvertisementRef record(new CAdvertisement(ostrix::CSTR(kRepeatedAdvertisementXMLSchema)));
  record->setRepeatFlag(true);
  record->setServiceID(serviceID);
  return record;
}

CAdvertisementRef CAdvertiser::privateCopy(const IAdvertisementRef& ad, bool withDeclaration,
                                           std::size_t maxBytes, const char* carrier) const {
  if (!ad) throw ostrix::CNullPointerException("Error: advertisement is null!");
  CAdvertisementRef copy(new CAdvertisement(ad->toXMLString(true)));
  if (!copy->serviceID()) throw ostrix::CNullPointerException("Error: serviceID is null!");
  copy->setScope(scope());
  const std::size_t size = copy->toXMLString(withDeclaration)->getUTF8Length();
  if (size > maxBytes) {
    ostrix::CParamException error("advertisement ");
    error.concatMessage("%@ is too large for %s: %zu bytes, limit %zu", copy->serviceID(),
                        carrier, size, maxBytes);
    throw error;
  }
  return copy;
}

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
  return registry().replace(transport, factory);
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
