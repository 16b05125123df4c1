// Starting and stopping a receiver with a receiving thread.
#include "Advertising/Quorlis/CThreadedAdReceiver.h"

namespace kavra {

void CThreadedAdReceiver::startReceiving() {
  if (receiving()) return;
  // The flag first: what the browsers find from their first reply on is taken in.
  CAdReceiver::startReceiving();
  thread().start();
}

void CThreadedAdReceiver::stopReceiving(bool wait) {
  if (!receiving()) return;
  thread().stop(wait);
  CAdReceiver::stopReceiving(wait);
}

void CThreadedAdReceiver::endThread() noexcept {
  endReceiving();
  try {
    stopReceiving(true);
  } catch (...) {
  }
  thread().end();
}

std::string CThreadedAdReceiver::storedAddress(const ostrix::CStringRef& serviceID) const {
  const IAdvertisementRef stored = findAdvertisementByID(serviceID);
  const CURLRef address = stored ? stored->serviceAddress() : nullptr;
  return address ? address->getString()->getStringRef() : std::string();
}

}  // namespace kavra
