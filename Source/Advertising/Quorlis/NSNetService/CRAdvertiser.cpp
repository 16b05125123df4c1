// The net-service advertiser: one net service per advertisement, on the advertiser's own
// thread, renamed by the advertiser itself after a name conflict.
#include "Advertising/Quorlis/NSNetService/CRAdvertiser.h"

#include <cctype>
#include <utility>
#include <vector>

#include "Advertising/Quorlis/CQuorlisStrings.h"
#include "Advertising/Quorlis/CRAdReceiver2.h"
#include "Advertising/Quorlis/CRAdvertiser2.h"
#include "Advertising/Quorlis/NSNetService/CNetServiceRecords.h"
#include "KavraSupport/CXMLUtils.h"
#include "Ostrix/CException.h"

namespace kavra {

using ostrix::CString;
using ostrix::CStringRef;

namespace {

IAdvertiserRef makeQuorlisAdvertiser(unsigned long scope) {
  return IAdvertiserRef(new CRAdvertiser(scope));
}

// CAdvertiser::NewQuorlisAdvertiser builds this transport (IAdvertiser::New never does).
[[maybe_unused]] const bool kRegistered =
    (CAdvertiser::registerTransport(CAdvertiser::kNetServiceTransport, &makeQuorlisAdvertiser),
     true);

// As the DNS-SD advertiser's: checkCarriable measures the text record itself.
constexpr CAdvertiser::Carrier kCarrier{"one net-service text record", 1024 * 1024, false, false};

}  // namespace

CRAdvertiser::CRAdvertiser(unsigned long scope)
    : CAdvertiser(scope, 0.0, kCarrier), _thread(new CRunLoopThread()) {
  _thread->begin();
}

CRAdvertiser::~CRAdvertiser() {
  endAdvertising();
  try {
    _thread->perform([this] { _retiring.cancel(); });
  } catch (...) {
  }
  _thread->end();
}

// --- Names and advertisements ----------------------------------------------------------------

CStringRef CRAdvertiser::makeUniqueServiceName(const CStringRef& name) {
  const std::string text = ostrix::nullToEmptyString(name)->getStringRef();
  std::size_t digits = text.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(text[digits - 1]))) --digits;
  if (digits < text.size() && digits > 0 && text[digits - 1] == ' ') {
    // Counted as text, so that no run of digits is too long to count up.
    std::string number = text.substr(digits);
    std::size_t i = number.size();
    while (i > 0 && number[i - 1] == '9') number[--i] = '0';
    if (i == 0) {
      number.insert(number.begin(), '1');
    } else {
      ++number[i - 1];
    }
    while (number.size() > 1 && number.front() == '0') number.erase(number.begin());
    return ostrix::CSTR(text.substr(0, digits) + number);
  }
  return ostrix::CSTR(text + " 2");
}

CAdvertisementRef CRAdvertiser::netServiceToAdvertisement(const CNetService& service,
                                                          const std::string& addressInUse) {
  const CStringRef text = CNetServiceRecords::getProtocolSpecificInformation(service);
  std::vector<std::string> addresses;
  for (const CInetSocketAddress& each : service.addresses()) {
    bool ipv6 = false;
    addresses.push_back(CRAdReceiver2::addressText(each, ipv6));
  }
  bool keepInUse = false;
  std::string address;
  for (std::size_t i : CRAdReceiver2::addressOrder(addresses, addressInUse, keepInUse)) {
    if (addresses[i].empty()) continue;
    address = keepInUse ? addressInUse : addresses[i];
    break;
  }
  if (address.empty()) return nullptr;
  CAdvertisementRef ad(new CAdvertisement(text));
  CStringRef name, id;
  const CStringRef instance = ostrix::CSTR(service.name());
  IAdvertisement::parseUniqueName(instance, name, id);
  if (!ad->serviceID()) ad->setServiceID(id);
  if (!ad->serviceName()) ad->setServiceName(name ? name : instance);
  ad->setServiceAddress(CXMLUtils::stringToURL(ostrix::CSTR(address)));
  return ad;
}

IAdvertisementRef CRAdvertiser::findAdvertisementByQuorlisName(const CStringRef& name) const {
  IAdvertisementRef found;
  _thread->perform([&] {
    if (NetServiceAdInfo* entry =
            _findNetServiceAdInfoByQuorlisName(ostrix::nullToEmptyString(name)->getStringRef())) {
      found = entry->advertisement;
    }
  });
  return found;
}

CRAdvertiser::NetServiceAdInfo* CRAdvertiser::_findNetServiceAdInfoByQuorlisName(
    const std::string& name) const {
  auto found = _netServices.find(name);
  return found == _netServices.end() ? nullptr : found->second;
}

// --- What the base asks for -------------------------------------------------------------------

std::unique_ptr<CAdvertiser::Record> CRAdvertiser::newRecord(const CAdvertisementRef& copy) {
  auto entry = std::make_unique<NetServiceAdInfo>(copy);
  entry->advertisement = copy;
  entry->requestedName = copy->uniqueName();
  entry->netService = newNetService(*copy);
  return entry;
}

CNetServiceRef CRAdvertiser::newNetService(const CAdvertisement& ad) const {
  CStringRef scheme, host;
  unsigned short port = 0;
  IAdvertisement::parseAddressURL(ad.serviceAddress(), scheme, host, port);
  const CStringRef& type =
      scope() == kAdScopeLocal ? kQuorlisStrings.hostType : kQuorlisStrings.networkType;
  return CNetServiceRef(
      new CNetService("", type->getStringRef(), ad.uniqueName()->getStringRef(), port));
}

void CRAdvertiser::checkCarriable(const CAdvertisement& copy) const {
  CRAdvertiser2::checkRecordFits(copy, scope());
}

void CRAdvertiser::publish(Record& record) {
  auto& entry = static_cast<NetServiceAdInfo&>(record);
  _thread->perform([&] { _startAdvertisement(entry); });
}

void CRAdvertiser::republish(Record& record, const CAdvertisementRef& /*previous*/) {
  auto& entry = static_cast<NetServiceAdInfo&>(record);
  const CAdvertisementRef copy = entry.copy;
  _thread->perform([&] {
    const CStringRef requested = copy->uniqueName();
    if (*requested != *entry.requestedName) {
      entry.requestedName = requested;
      _publishAnew(entry, copy);
      return;
    }
    // Still the name asked for: the publication stays under the name it holds (the service
    // name a conflict gave it), and only its text changes.
    CAdvertisementRef published = copy;
    if (entry.netService->name() != requested->getStringRef()) {
      published = new CAdvertisement(*copy);
      published->setServiceName(entry.advertisement->serviceName());
    }
    entry.advertisement = published;
    _updateText(entry);
  });
}

void CRAdvertiser::withdraw(Record& record) {
  auto& entry = static_cast<NetServiceAdInfo&>(record);
  const CStringRef removal = removalRecord(entry.copy->serviceID())->toXMLString(false);
  _thread->perform([&] {
    if (entry.published.get() != 1) {
      _stopAdvertisement(entry);
      return;
    }
    // As the DNS-SD advertiser withdraws: the removal record first, so that receivers remove
    // the record at once, and the goodbye a moment later. The entry keeps a fresh net service
    // for a later start.
    const CNetServiceRef old = entry.netService;
    _unindex(entry);
    old->setDelegate(nullptr);
    CNetServiceRecords::updateProtocolSpecificInformation(*old, removal);
    _retiring.retire(old->name(), [old] { old->stop(); });
    entry.netService = newNetService(*entry.advertisement);
    entry.published.set(0);
  });
}

// --- On the publishing thread -----------------------------------------------------------------

void CRAdvertiser::_startAdvertisement(NetServiceAdInfo& entry) {
  const std::string& name = entry.netService->name();
  CNetServiceRecords::initProtocolSpecificInformation(
      *entry.netService, CRAdvertiser2::textRecordOf(*entry.advertisement, scope()));
  entry.netService->setDelegate(&_delegate);
  _retiring.endNamed(name);  // its withdrawn publication goes first
  _netServices[name] = &entry;  // before publish: it announces the publication at once
  try {
    entry.netService->publish();
  } catch (...) {
    entry.netService->setDelegate(nullptr);
    _netServices.erase(name);
    throw;
  }
}

void CRAdvertiser::_stopAdvertisement(NetServiceAdInfo& entry) {
  entry.netService->stop();
  entry.netService->setDelegate(nullptr);
  _unindex(entry);
}

void CRAdvertiser::_unindex(NetServiceAdInfo& entry) {
  auto indexed = _netServices.find(entry.netService->name());
  if (indexed != _netServices.end() && indexed->second == &entry) _netServices.erase(indexed);
}

void CRAdvertiser::_publishAnew(NetServiceAdInfo& entry, const CAdvertisementRef& ad) {
  _stopAdvertisement(entry);
  entry.advertisement = ad;
  entry.netService = newNetService(*ad);
  entry.published.set(0);
  _startAdvertisement(entry);
}

void CRAdvertiser::_updateText(NetServiceAdInfo& entry) {
  // Never a wait for the announcement: publish makes it before it returns, so without it
  // there is no publication to update, and the next one carries the stored advertisement.
  if (entry.published.get() != 1) return;
  CNetServiceRecords::updateProtocolSpecificInformation(
      *entry.netService, CRAdvertiser2::textRecordOf(*entry.advertisement, scope()));
}

void CRAdvertiser::confirmPublish(CNetService& service) {
  NetServiceAdInfo* entry = _findNetServiceAdInfoByQuorlisName(service.name());
  if (entry && entry->netService.get() == &service) entry->published.set(1);
}

void CRAdvertiser::publicationEnded(CNetService& service) {
  NetServiceAdInfo* entry = _findNetServiceAdInfoByQuorlisName(service.name());
  if (entry && entry->netService.get() == &service) entry->published.set(0);
}

void CRAdvertiser::resolveNameConflict(CNetService& service) {
  NetServiceAdInfo* entry = _findNetServiceAdInfoByQuorlisName(service.name());
  if (!entry || entry->netService.get() != &service) return;
  CAdvertisementRef renamed(new CAdvertisement(*entry->advertisement));
  renamed->setServiceName(makeUniqueServiceName(entry->advertisement->serviceName()));
  if (renamed->uniqueName()->getStringRef() == service.name()) {
    // A name at the length limit: the next one is shortened back to this one.
    KavraQuorlisAdvertiserDelegate::handleError(CNetService::kCollisionError);
    return;
  }
  _publishAnew(*entry, renamed);
}

}  // namespace kavra
