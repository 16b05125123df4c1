// The multicast receiver: bounded, non-blocking reading passes on the polling thread and on
// force notifications; repeat records expanded, removal records applied.
#include "Advertising/Multicast/CMAdReceiver.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "Advertising/Multicast/CMulticastGroupSource.h"
#include "Advertising/Multicast/CMulticastStrings.h"
#include "KavraSupport/CFUtil.h"
#include "KavraSupport/CKavraConfigFile.h"
#include "Ostrix/CException.h"

namespace kavra {

using ostrix::CString;
using ostrix::CStringRef;

namespace {

// How long a force read waits for a polling pass in progress before it leaves the reading to
// the next pass. Bounded so that a listener that stops the receiver from inside a polling pass
// (which waits for running notification callbacks) is never stuck behind a force read.
constexpr double kForceReadWaitSeconds = 2.0;

void checkFrequency(double seconds) {
  if (!(seconds > 0) || std::isinf(seconds)) {
    ostrix::CParamException error("update frequency must be a number of seconds greater than 0, not ");
    error.concatMessage("%g", seconds);
    throw error;
  }
}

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
      _receiveSocket(source),
      _notifications(notifications),
      _maxDatagramsPerPass(maxDatagramsPerPass),
      _thread(new ReceivingThread(*this)) {
  checkFrequency(updateFrequency);
  if (!_receiveSocket) throw ostrix::CNullPointerException("Error: source is null!");
  if (maxDatagramsPerPass < 1) {
    ostrix::CParamException error("a reading pass must take at least one datagram, not ");
    error.concatMessage("%ld", maxDatagramsPerPass);
    throw error;
  }
}

CMAdReceiver::~CMAdReceiver() {
  unregisterForForceUpdates();
  try {
    // Wake a thread that waits for the flag; it sees that it is exiting and ends.
    _thread->exit();
    _receiving.lock();
    _receiving.unlockAndSetValue(1);
    _thread->sleepUntilThreadExits(true, 10);
  } catch (...) {
  }
}

// --- Starting and stopping ------------------------------------------------------------------

void CMAdReceiver::startReceiving() {
  checkFrequency(updateFrequency());
  _receiving.lock();
  try {
    if (!_thread->isThreadRunning()) _thread->run(updateFrequency());
  } catch (...) {
    _receiving.unlock();
    throw;
  }
  _receiving.unlockAndSetValue(1);
  registerForForceUpdates();
  notifyAdvertisers();
}

void CMAdReceiver::stopReceiving(bool wait) {
  unregisterForForceUpdates();
  CAdReceiver::stopReceiving(wait);
}

void CMAdReceiver::registerForForceUpdates() {
  std::lock_guard guard(_registrationMutex);
  if (_registered) return;
  _notifications.registerFor(this, &CMAdReceiver::forceAdUpdate,
                             CMulticastStrings::kKavraForceAdUpdateNotification,
                             CMulticastStrings::kMulticastAdvertiserID);
  _registered = true;
}

void CMAdReceiver::unregisterForForceUpdates() noexcept {
  std::lock_guard guard(_registrationMutex);
  if (!_registered) return;
  try {
    _notifications.unregister(this);
  } catch (...) {
  }
  _registered = false;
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
      length = _receiveSocket->receive(_buffer, kBufferSize);
    } catch (...) {
      break;  // the socket failed: what is stored stays; the next pass tries again
    }
    if (length < 1) break;
    try {
      takeDatagram(length);
    } catch (...) {
      // Not a usable record (not an <ad> element, truncated, no service ID): dropped alone, so
      // that one bad datagram never keeps the others of this pass from being read.
    }
  }
  try {
    ageAdvertisements();
    updateListeners();
  } catch (...) {
  }
}

void CMAdReceiver::takeDatagram(long length) {
  const CStringRef text = _buffer.toString(static_cast<std::size_t>(length));
  CAdvertisementRef ad(new CAdvertisement(text));
  if (ad->removalFlag()) {
    removeAdvertisement(ad->serviceID());
    return;
  }
  if (ad->repeatFlag()) {
    ad = reconstructAdvertisement(ad->serviceID());
    if (!ad) return;  // its full record has not arrived yet, or was aged out
  }
  receiveAdvertisement(ad, nullptr);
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
  auto* self = static_cast<CMAdReceiver*>(observer);
  try {
    if (self->_receiving.getConditionalValue() != 1) return;  // stopped: nothing to read for
    if (!self->_receiving.lockWhenValueSet(1, kForceReadWaitSeconds)) return;
    std::lock_guard guard(self->_receiving, std::adopt_lock);
    self->receive();
  } catch (...) {
  }
}

// --- The thread -----------------------------------------------------------------------------

CMAdReceiver::ReceivingThread::~ReceivingThread() {
  exit();
  sleepUntilThreadExits(true, 10);
}

void CMAdReceiver::ReceivingThread::runOnce() {
  _owner._receiving.lockWhenValueSet(1);
  std::lock_guard guard(_owner._receiving, std::adopt_lock);
  if (!isThreadExiting()) _owner.receive();
}

}  // namespace kavra
