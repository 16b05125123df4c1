// The delegate and death observer of every connection that a server creates: it takes every
// client (access is checked per call by the vended object) and closes the peer of each child
// connection that dies. The children themselves are recorded by their server connection alone
// (CConnection::children()).
#pragma once

#include "Platform/CConnection.h"
#include "Platform/CNotificationCenter.h"
#include "Platform/IConnectionDelegate.h"

namespace kavra {

class NSConnectionCleanup final : public IConnectionDelegate {
 public:
  // The delegate that servers set on their connections. Any thread.
  static NSConnectionCleanup& delegate() noexcept;

  // Accepts the new child of a server connection. Called on the parent's run-loop thread.
  bool makeNewConnection(CConnection& child, CConnection& parent) override;

  // For each connection-death notification in the process: the peer (send port) of a child
  // connection is invalidated. Others are ignored. Any thread; never throws.
  static void cleanup(const CNotification& notification) noexcept;

  // Makes cleanup() observe every connection death of the process, once; later calls do
  // nothing. Servers call it when they are constructed. Any thread.
  static void registerObserver();

 private:
  NSConnectionCleanup() = default;
};

}  // namespace kavra
