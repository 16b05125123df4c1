#include "DOService/Server/NSConnectionCleanup.h"

#include <mutex>

namespace kavra {

NSConnectionCleanup& NSConnectionCleanup::delegate() noexcept {
  static NSConnectionCleanup instance;
  return instance;
}

bool NSConnectionCleanup::makeNewConnection(CConnection& /*child*/, CConnection& /*parent*/) {
  return true;
}

void NSConnectionCleanup::cleanup(const CNotification& notification) noexcept {
  const auto* connection = dynamic_cast<const CConnection*>(notification.object.get());
  // A child is the connection that has both a receive port (its server's) and a peer.
  if (!connection || !connection->receivePort()) return;
  try {
    if (CSendPortRef peer = connection->sendPort()) peer->invalidate();
  } catch (...) {
    // The peer is gone either way.
  }
}

void NSConnectionCleanup::registerObserver() {
  static std::once_flag once;
  std::call_once(once, [] {
    CNotificationCenter::defaultCenter().addObserver(CConnection::kConnectionDidDieNotification,
                                                     nullptr, &NSConnectionCleanup::cleanup);
  });
}

}  // namespace kavra
