// The DNS-SD advertiser: one registration per advertisement, on the advertiser's own thread.
#include "Advertising/Quorlis/CRAdvertiser2.h"

#include <memory>
#include <string>
#include <utility>

#include "Advertising/Quorlis/CQuorlisStrings.h"
#include "KavraSupport/CFUtil.h"
#include "Ostrix/CException.h"

namespace kavra {

using ostrix::CStringRef;

namespace {

IAdvertiserRef makeQuorlisAdvertiser2(unsigned long scope) {
  return IAdvertiserRef(new CRAdvertiser2(scope));
}

// IAdvertiser::New(kQuorlisAdKind, ...) and CAdvertiser::NewQuorlisAdvertiser2 build this
// transport.
[[maybe_unused]] const bool kRegistered = (CAdvertiser::registerTransport(
                                               CAdvertiser::kQuorlisTransport,
                                               &makeQuorlisAdvertiser2),
                                           true);

// The private copy holds ID and address beside what the text record carries, so its own size
// is no measure; checkCarriable measures the text record itself.
constexpr CAdvertiser::Carrier kCarrier{"one DNS-SD text record", 1024 * 1024, false, false};

std::string nameOf(const CQuorlisPublisher& publisher) {
  return ostrix::nullToEmptyString(publisher.name())->getStringRef();
}

unsigned short portOf(const IAdvertisement& ad) {
  CStringRef scheme, host;
  unsigned short port = 0;
  IAdvertisement::parseAddressURL(ad.serviceAddress(), scheme, host, port);
  return port;
}

}  // namespace

CRAdvertiser2::CRAdvertiser2(unsigned long scope)
    : CAdvertiser(scope, 0.0, kCarrier), _thread(new CRunLoopThread()) {
  _thread->begin();
}

CRAdvertiser2::~CRAdvertiser2() {
  endAdvertising();
  try {
    _thread->perform([this] { _retiring.cancel(); });
  } catch (...) {
  }
  _thread->end();
}

CAdvertisementRef CRAdvertiser2::_stripAdvertisement(const IAdvertisement& ad,
                                                     unsigned long scope) {
  CAdvertisementRef stripped(new CAdvertisement(ad));
  // Receivers take the ID from the instance name; an ID that the name does not give back (not
  // UUID-shaped) travels in the text, where they look first.
  CStringRef name, id;
  IAdvertisement::parseUniqueName(ad.uniqueName(), name, id);
  const CStringRef own = ad.serviceID();
  if (id && own && *id == *own) stripped->setServiceID(nullptr);
  stripped->setServiceAddress(nullptr);
  stripped->setScope(scope);
  stripped->setRemovalFlag(false);
  stripped->setRepeatFlag(false);
  return stripped;
}

CStringRef CRAdvertiser2::textRecordOf(const IAdvertisement& ad, unsigned long scope) {
  return _stripAdvertisement(ad, scope)->toXMLString(false);
}

CQuorlisPublisherRef CRAdvertiser2::newPublisher(const CAdvertisement& copy) const {
  const CStringRef& type =
      scope() == kAdScopeLocal ? kQuorlisStrings.hostType : kQuorlisStrings.networkType;
  CQuorlisPublisherRef publisher(new CQuorlisPublisher(portOf(copy), copy.uniqueName(), type, nullptr));
  publisher->setListener(&refusalReporter());
  return publisher;
}

namespace {

// Says on the console when the responder refuses a registration for another reason than a
// taken name (which the publisher handles itself): the advertisement is not on the network.
class CRefusalReporter final : public IQuorlisPublisherListener {
 public:
  void publishConfirmed(const CQuorlisPublisherRef&) override {}
  void publishFailed(const CQuorlisPublisherRef& publisher,
                     DNSServiceRegistrationReplyErrorType error) override {
    if (error == kDNSServiceDiscoveryNameConflict) return;
    CFUtil::LogToConsole(ostrix::CString::sprintf(
        "kavra: the DNS-SD responder refused the registration of '%@' (error %d); the "
        "advertisement is not on the network",
        publisher->serviceName(), static_cast<int>(error)));
  }
};

}  // namespace

IQuorlisPublisherListener& CRAdvertiser2::refusalReporter() {
  static CRefusalReporter reporter;
  return reporter;
}

std::unique_ptr<CAdvertiser::Record> CRAdvertiser2::newRecord(const CAdvertisementRef& copy) {
  return std::make_unique<AdServiceInfo>(copy, newPublisher(*copy));
}

void CRAdvertiser2::checkCarriable(const CAdvertisement& copy) const {
  checkRecordFits(copy, scope());
}

void CRAdvertiser2::checkRecordFits(const CAdvertisement& copy, unsigned long scope) {
  portOf(copy);  // throws for an address that cannot be decomposed
  const std::size_t nameBytes = copy.uniqueName()->getUTF8Length();
  if (nameBytes > kMaxInstanceNameBytes) {
    ostrix::CParamException error("advertisement ");
    error.concatMessage("%@ has an instance name of %zu bytes, limit %zu", copy.serviceID(),
                        nameBytes, kMaxInstanceNameBytes);
    throw error;
  }
  try {
    CQuorlisPublisher::checkTextSize(textRecordOf(copy, scope));
  } catch (const ostrix::CParamException& tooLarge) {
    ostrix::CParamException error("advertisement ");
    error.concatMessage("%@ is too large for %s: %s", copy.serviceID(), kCarrier.name,
                        tooLarge.what());
    throw error;
  }
}

void CRAdvertiser2::publish(Record& record) {
  auto& entry = static_cast<AdServiceInfo&>(record);
  const CStringRef text = textRecordOf(*entry.copy, scope());
  _thread->perform([&] {
    _retiring.endNamed(nameOf(*entry.publisher));  // its withdrawn registration goes first
    entry.publisher->publish(text);
  });
}

void CRAdvertiser2::republish(Record& record, const CAdvertisementRef& /*previous*/) {
  auto& entry = static_cast<AdServiceInfo&>(record);
  const CStringRef text = textRecordOf(*entry.copy, scope());
  const CStringRef name = entry.copy->uniqueName();
  if (*ostrix::nullToEmptyString(entry.publisher->name()) == *name) {
    _thread->perform([&] { entry.publisher->update(text); });
    return;
  }
  // Another instance name: the old instance goes, the new one is registered. No removal record
  // for the old one: the service itself stays, and receivers keep it under its new name.
  const CQuorlisPublisherRef old = std::exchange(entry.publisher, newPublisher(*entry.copy));
  _thread->perform([&] {
    old->unpublish();
    _retiring.endNamed(nameOf(*entry.publisher));
    entry.publisher->publish(text);
  });
}

void CRAdvertiser2::withdraw(Record& record) {
  auto& entry = static_cast<AdServiceInfo&>(record);
  if (!entry.publisher->published() && !entry.publisher->publishing()) {
    _thread->perform([&] { entry.publisher->unpublish(); });
    return;
  }
  const CStringRef removal = removalRecord(entry.copy->serviceID())->toXMLString(false);
  // The record keeps a fresh publisher for a later start; the registration retires.
  const CQuorlisPublisherRef old = std::exchange(entry.publisher, newPublisher(*entry.copy));
  _thread->perform([&] {
    try {
      old->update(removal);
    } catch (...) {
      // Without it, receivers still see the instance go (after their check of its address).
    }
    _retiring.retire(nameOf(*old), [old] { old->unpublish(); });
  });
}

}  // namespace kavra
