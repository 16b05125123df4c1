// The multicast receiver: bounded, non-blocking reading passes on the polling thread and on
// force notifications; repeat records expanded, removal records applied.
#include "Advertising/Multicast/CMAdReceiver.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>

#include "Advertising/Multicast/CMulticastGroupSource.h"
#include "Advertising/Multicast/CMulticastStrings.h"
#include "KavraSupport/CFUtil.h"
#include "KavraSupport/CKavraConfigFile.h"
#include "Ostrix/CException.h"

namespace kavra {

using ostrix::CString;
using ostrix::CStringRef;

namespace {

constexpr const char* kFrequencyName = "the update frequency";

IAdReceiverRef makeMulticastAdReceiver(unsigned long scope, double updateFrequency,
                                       double agingThreshold, unsigned int multicastAddress,
                                       unsigned short multicastPort) {
  return IAdReceiverRef(
      new CMAdReceiver(scope, updateFrequency, agingThreshold, multicastAddress, multicastPort));
}

// IAdReceiver::New(kMulticastAdKind, ...) and CAdReceiver::NewMulticastAdReceiver build this
// transport.
[[maybe_unused]] const bool kRegistered =
    (CAdReceiver::registerMulticastTransport(&makeMulticastAdReceiver), true);

// The group's socket, with a receive buffer for one pass of datagrams. When the system grants
// less (net.core.rmem_max caps a process without CAP_NET_ADMIN), datagrams beyond what it holds
// are lost between two passes; that is said once per process.
IDatagramSourceRef joinGroup(unsigned int multicastAddress, unsigned short multicastPort,
                             long maxDatagramsPerPass) {
  const std::size_t wanted =
      static_cast<std::size_t>(maxDatagramsPerPass) * CMAdReceiver::kReceiveBufferBytesPerDatagram;
  ostrix::TSharedRef<CMulticastGroupSource> source(
      new CMulticastGroupSource(multicastAddress, multicastPort, wanted));
  const auto granted = static_cast<std::size_t>(std::max(source->receiveBufferSize(), 0));
  static std::atomic<bool> reported{false};
  if (granted < wanted && !reported.exchange(true)) {
    CFUtil::LogToConsole(CString::sprintf(
        "kavra: the multicast receive buffer is %zu bytes, %zu are needed for the %ld datagrams "
        "of one reading pass; raise net.core.rmem_max (see docs/configuration.md)",
        granted, wanted, maxDatagramsPerPass));
  }
  return source;
}

}  // namespace

long CMAdReceiver::configuredMaxDatagramsPerPass() {
  const CKavraConfigFile configuration;
  return configuration.integer(kMaxDatagramsPerPassSetting, 1, kMaxMaxDatagramsPerPass)
      .value_or(kDefaultMaxDatagramsPerPass);
}

CMAdReceiver::CMAdReceiver(unsigned long scope, double updateFrequency, double agingThreshold,
                           unsigned int multicastAddress, unsigned short multicastPort)
    : CMAdReceiver(scope, updateFrequency, agingThreshold, multicastAddress, multicastPort,
                   configuredMaxDatagramsPerPass()) {}

CMAdReceiver::CMAdReceiver(unsigned long scope, double updateFrequency, double agingThreshold,
                           unsigned int multicastAddress, unsigned short multicastPort,
                           long maxDatagramsPerPass)
    : CMAdReceiver(scope, updateFrequency, agingThreshold,
                   joinGroup(multicastAddress, multicastPort, maxDatagramsPerPass),
                   CLocalNotifications::distributed(), maxDatagramsPerPass) {}

CMAdReceiver::CMAdReceiver(unsigned long scope, double updateFrequency, double agingThreshold,
                           const IDatagramSourceRef& source,
                           const CLocalNotifications& notifications, long maxDatagramsPerPass)
    : CAdReceiver(scope, updateFrequency, agingThreshold),
      _buffer(kBufferSize),
      _datagrams(source),
      _notifications(notifications),
      _maxDatagramsPerPass(maxDatagramsPerPass),
      _forceReads([this] {
        // After a polling pass in progress, which never waits for this read: a stop from
        // inside a pass leaves the registration in place rather than wait for it.
        std::lock_guard flag(_receiving);
        if (_receiving.getConditionalValue() == 1) receive();
      }) {
  CFlagThread::checkInterval(updateFrequency, kFrequencyName);
  if (!_datagrams) throw ostrix::CNullPointerException("Error: source is null!");
  if (maxDatagramsPerPass < 1) {
    ostrix::CParamException error("a reading pass must take at least one datagram, not ");
    error.concatMessage("%ld", maxDatagramsPerPass);
    throw error;
  }
  useWorker(true);
  listenTo(notifications, &CMAdReceiver::forceAdUpdate,
           CMulticastStrings::kKavraForceAdUpdateNotification,
           CMulticastStrings::kMulticastAdvertiserID);
}

CMAdReceiver::~CMAdReceiver() {
  endReceiving();
  _forceReads.end();
}

double CMAdReceiver::workerInterval() const {
  const double frequency = updateFrequency();
  CFlagThread::checkInterval(frequency, kFrequencyName);
  return frequency;
}

void CMAdReceiver::notifyAdvertisers() {
  _notifications.send(CMulticastStrings::kKavraForceAdUpdateNotification,
                      CMulticastStrings::kMulticastReceiverID, nullptr);
}

// --- Reading --------------------------------------------------------------------------------

void CMAdReceiver::receive() {
  // Callers hold the flag's lock, which keeps passes (and their one buffer) apart.
  for (long handled = 0; handled < _maxDatagramsPerPass; ++handled) {
    long length = 0;
    try {
      length = _datagrams->receive(_buffer, kBufferSize);
    } catch (...) {
      break;  // the socket failed: what is stored stays; the next pass tries again
    }
    if (length == IDatagramSource::kTruncated) continue;  // cut short: not a whole record
    if (length < 0) break;   // nothing more is waiting
    if (length == 0) continue;  // an empty datagram: no record
    try {
      takeDatagram(length);
    } catch (...) {
      // Not a usable record (not an <ad> element, cut short, no service ID): dropped alone, so
      // that one bad datagram never keeps the others of this pass from being read.
    }
  }
  reportArrivals();
}

void CMAdReceiver::takeDatagram(long length) {
  const std::string_view bytes(_buffer.getData(),
                               static_cast<std::size_t>(length));
  // Text that is not UTF-8 (or holds a NUL byte) is no record of ours: dropped before parsing,
  // so that no raw bytes reach the listeners.
  if (!CAdReceiver::isRecordText(bytes)) return;
  const CStringRef text = _buffer.toString(static_cast<std::size_t>(length));
  CAdvertisementRef ad(new CAdvertisement(text));
  if (ad->repeatFlag() && !ad->removalFlag()) {
    ad = reconstructAdvertisement(ad->serviceID());
    if (!ad) return;  // its full record has not arrived yet, or was aged out
  }
  takeIn(ad);
}

CAdvertisementRef CMAdReceiver::reconstructAdvertisement(const CStringRef& serviceID) const {
  const IAdvertisementRef stored = findAdvertisementByID(serviceID);
  if (!stored) return nullptr;
  return CAdvertisementRef(new CAdvertisement(stored->toXMLString(true)));
}

void CMAdReceiver::forceAdUpdate(CFNotificationCenterRef /*center*/, void* observer,
                                 const CStringRef& /*name*/, const CStringRef& /*object*/,
                                 const CFDictionary* /*userInfo*/) {
  if (!observer) return;
  static_cast<CMAdReceiver*>(static_cast<CAdReceiver*>(observer))->_forceReads.request();
}

}  // namespace kavra
