// One DNS-SD registration with its conflict retries and text-record updates.
#include "Advertising/Quorlis/CQuorlisPublisher.h"

#include <bit>
#include <mutex>

#include "Ostrix/CException.h"

namespace kavra {

using ostrix::CStringRef;

namespace {

// Registers a service with the platform and follows it through confirmation, name conflicts and
// text changes. publish checks and stores the text, then calls _publish, which also serves the
// conflict retries. The platform answers through dns_reg_reply, which leads to publishConfirmed or
// publishFailed; these change the state first and then call the outside listener with the mutex
// held. The text is encoded in one form for registering and another for updating, both cut into
// runs of kRunBytes.
constexpr std::size_t kRunBytes = 255;
constexpr std::uint32_t kUpdateTimeToLive = 90;

// The port as the registration call takes it: network byte order.
std::uint16_t networkOrder(unsigned short port) {
  if constexpr (std::endian::native == std::endian::big) return port;
  // Swaps the two bytes: port 7000 is 0x1b58 and becomes 0x581b.
  return static_cast<std::uint16_t>(((port & 0xffu) << 8) | (port >> 8));
}

std::string_view bytesOf(const CStringRef& info) {
  return info ? info->view() : std::string_view();
}

}  // namespace

CQuorlisPublisher::CQuorlisPublisher(unsigned short port, const CStringRef& name,
                                     const CStringRef& regType, const CStringRef& domain)
    : CQuorlisService(name, regType, domain), _port(port), _serviceName(name) {}

CQuorlisPublisher::~CQuorlisPublisher() = default;

void CQuorlisPublisher::setListener(IQuorlisPublisherListener* listener) {
  std::lock_guard lock(*_mutex);
  _listener = listener;
}

void CQuorlisPublisher::publish(const CStringRef& info) {
  std::lock_guard lock(*_mutex);
  if (_publishing || _published) throw ostrix::CParamException("service already published");
  // Checked before anything is stored, so a throw leaves the text and the state as they were.
  checkTextSize(info);
  _info = info;
  // The count restarts while _serviceName keeps its last value: after "N 3" and unpublish, "N 3"
  // is tried first, and a conflict then leads to "N 2".
  _conflictCount = 1;
  _publish();
}

void CQuorlisPublisher::_publish() {
  _publishing = true;
  const std::string text = formatInfoForPublish(_info);
  _dnsService = DNSServiceRegistrationCreate(
      _serviceName ? _serviceName->getCharPtr() : "", _regType ? _regType->getCharPtr() : "",
      domainArgument(), networkOrder(_port), text.c_str(), &CQuorlisPublisher::dns_reg_reply, this);
}

void CQuorlisPublisher::update(const CStringRef& info) {
  std::lock_guard lock(*_mutex);
  dns_service_discovery_ref ref = _dnsService;
  if (!ref) throw ostrix::CNullPointerException("Error: _dnsService is null!");
  checkTextSize(info);
  // _publish reads _info, so a conflict retry after this registers the new text.
  _info = info;
  const std::string data = formatInfoForUpdate(info);
  const auto result = DNSServiceRegistrationUpdateRecord(
      ref, 0, static_cast<std::uint16_t>(data.size()), data.data(), kUpdateTimeToLive);
  if (result != 0) {
    // Type 1, as the text-record failures of this layer always were; the code travels in the
    // message, which has no other place for it.
    ostrix::CException error(ostrix::CException::kParamException, "error: ");
    error.concatMessage("DNSServiceRegistrationUpdateRecord failed (%d)", static_cast<int>(result));
    throw error;
  }
}

void CQuorlisPublisher::unpublish() {
  std::lock_guard lock(*_mutex);
  _dnsService = nullptr;
  _published = false;
  _publishing = false;
}

bool CQuorlisPublisher::publishing(bool* flag) const {
  std::lock_guard lock(*_mutex);
  // *flag is left untouched when the state does not hold, so the caller has to initialise it.
  if (_publishing && flag) *flag = _port != 0;
  return _publishing;
}

bool CQuorlisPublisher::published(bool* flag) const {
  std::lock_guard lock(*_mutex);
  if (_published && flag) *flag = _port != 0;
  return _published;
}

CStringRef CQuorlisPublisher::serviceName() const {
  std::lock_guard lock(*_mutex);
  return _serviceName;
}

void CQuorlisPublisher::publishConfirmed(const CQuorlisPublisherRef& publisher) {
  std::lock_guard lock(*_mutex);
  // A confirmation that finds the publisher idle does not make it published, though the listener
  // is still told.
  if (_publishing) {
    _published = true;
    _publishing = false;
  }
  if (_listener) _listener->publishConfirmed(publisher);
}

void CQuorlisPublisher::publishFailed(const CQuorlisPublisherRef& publisher,
                                      DNSServiceRegistrationReplyErrorType error) {
  std::lock_guard lock(*_mutex);
  if (_publishing) {
    // The refused registration is released before _publish asks for a new one.
    _dnsService = nullptr;
    if (error == kDNSServiceDiscoveryNameConflict) {
      ++_conflictCount;
      // Numbered from the base name, not from the last one tried: "N", "N 2", "N 3", and not "N 2
      // 3".
      _serviceName = makeUniqueServiceName(_name, _conflictCount);
      _publish();
    } else {
      _publishing = false;
    }
  }
  // The listener hears of each conflict too, while the retry is already under way and publishing()
  // stays true.
  if (_listener) _listener->publishFailed(publisher, error);
}

void CQuorlisPublisher::dns_reg_reply(DNSServiceRegistrationReplyErrorType error, void* context) {
  if (!context) return;
  try {
    CQuorlisPublisherRef self(static_cast<CQuorlisPublisher*>(context));
    if (error == 0) {
      self->publishConfirmed(self);
    } else {
      self->publishFailed(self, error);
    }
  } catch (...) {
    // A failing listener must not reach the platform's loop.
  }
}

std::string CQuorlisPublisher::formatInfoForPublish(const CStringRef& info) {
  std::string_view rest = bytesOf(info);
  std::string data;
  data.reserve(rest.size() + rest.size() / kRunBytes + 1);
  // A last run of exactly 255 bytes gets no separator: 510 bytes become 255, 0x01, 255, 0x00,
  // which is 512 in all.
  while (rest.size() > kRunBytes) {
    data.append(rest.substr(0, kRunBytes));
    data.push_back('\x01');
    rest.remove_prefix(kRunBytes);
  }
  data.append(rest);
  data.push_back('\0');
  return data;
}

std::string CQuorlisPublisher::formatInfoForUpdate(const CStringRef& info) {
  std::string_view rest = bytesOf(info);
  std::string data;
  data.reserve(rest.size() + rest.size() / kRunBytes + 1);
  while (rest.size() > kRunBytes) {
    data.push_back('\xff');
    data.append(rest.substr(0, kRunBytes));
    rest.remove_prefix(kRunBytes);
  }
  // At most 255 bytes are left here, so the length fits its byte. 600 bytes give runs of 255, 255
  // and 90, 603 bytes with the length bytes; an empty text gives no data.
  if (!rest.empty()) {
    data.push_back(static_cast<char>(rest.size()));
    data.append(rest);
  }
  return data;
}

CStringRef CQuorlisPublisher::makeUniqueServiceName(const CStringRef& name, unsigned int n) {
  return ostrix::CString::sprintf("%@ %d", name, n);
}

void CQuorlisPublisher::checkTextSize(const CStringRef& info) {
  const std::size_t text = bytesOf(info).size();
  // One length byte for each started run, as formatInfoForUpdate writes them: 600 bytes give 600 +
  // 854 / 255 = 603, and 0 bytes give 0.
  const std::size_t size = text + (text + kRunBytes - 1) / kRunBytes;  // with the length bytes
  if (size > kDNSServiceMaxTextRecordLength) {
    ostrix::CParamException error("text record too large: ");
    error.concatMessage("%zu bytes, limit %zu", size, kDNSServiceMaxTextRecordLength);
    throw error;
  }
}

}  // namespace kavra
