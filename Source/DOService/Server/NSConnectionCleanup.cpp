#include "DOService/Server/NSConnectionCleanup.h"

#include <map>
#include <mutex>

namespace kavra {
namespace {

// The children that clients opened to any server of this process, each with its parent.
struct CChildConnections {
  std::mutex mutex;
  std::map<const CConnection*, CConnectionRef> children;
};

CChildConnections& gChildConnections() {
  static CChildConnections* set = new CChildConnections;  // outlives every server
  return *set;
}

}  // namespace

NSConnectionCleanup& NSConnectionCleanup::delegate() noexcept {
  static NSConnectionCleanup instance;
  return instance;
}

bool NSConnectionCleanup::makeNewConnection(CConnection& child, CConnection& /*parent*/) {
  CChildConnections& set = gChildConnections();
  std::lock_guard<std::mutex> lock(set.mutex);
  set.children[&child] = CConnectionRef(&child);
  return true;
}

void NSConnectionCleanup::cleanup(const CNotification& notification) noexcept {
  const auto* connection = dynamic_cast<const CConnection*>(notification.object.get());
  if (!connection) return;
  CConnectionRef child;
  {
    CChildConnections& set = gChildConnections();
    std::lock_guard<std::mutex> lock(set.mutex);
    auto found = set.children.find(connection);
    if (found == set.children.end()) return;
    child = std::move(found->second);
    set.children.erase(found);
  }
  try {
    if (CSendPortRef peer = child->sendPort()) peer->invalidate();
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

void NSConnectionCleanup::forgetChildrenOf(const CConnection* parent) noexcept {
  CChildConnections& set = gChildConnections();
  std::lock_guard<std::mutex> lock(set.mutex);
  for (auto it = set.children.begin(); it != set.children.end();) {
    if (it->second->parent().get() == parent) {
      it = set.children.erase(it);
    } else {
      ++it;
    }
  }
}

bool NSConnectionCleanup::isRecorded(const CConnection* connection) noexcept {
  CChildConnections& set = gChildConnections();
  std::lock_guard<std::mutex> lock(set.mutex);
  return set.children.count(connection) != 0;
}

std::size_t NSConnectionCleanup::recordedCount() noexcept {
  CChildConnections& set = gChildConnections();
  std::lock_guard<std::mutex> lock(set.mutex);
  return set.children.size();
}

}  // namespace kavra
