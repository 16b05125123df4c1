// The bookkeeping of the client connections that servers accept: every child connection is
// recorded when a client opens it and forgotten, with its peer closed, when it dies.
#pragma once

#include <cstddef>

#include "Platform/CConnection.h"
#include "Platform/CNotificationCenter.h"
#include "Platform/IConnectionDelegate.h"

namespace kavra {

// One process-wide instance (delegate()) is the delegate of every server connection; the
// process-wide set of children (gChildConnections) lives in its translation unit. The set is
// locked, since servers of one process may run on different threads and deaths are reported on
// the thread that sees them.
class NSConnectionCleanup final : public IConnectionDelegate {
 public:
  // The delegate that servers set on their connections. Any thread.
  static NSConnectionCleanup& delegate() noexcept;

  // Records the new child of a server connection and accepts it: access is checked per call
  // by the vended object, not here. Called on the parent's run-loop thread.
  bool makeNewConnection(CConnection& child, CConnection& parent) override;

  // For each connection-death notification in the process: a recorded child is forgotten and
  // its peer (send port) invalidated. Others are ignored. Any thread; never throws.
  static void cleanup(const CNotification& notification) noexcept;

  // Makes cleanup() observe every connection death of the process, once; later calls do
  // nothing. Servers call it when they are constructed. Any thread.
  static void registerObserver();

  // Forgets the recorded children of `parent` (a server connection being closed), so that no
  // record outlives its server even if a death goes unreported. Any thread.
  static void forgetChildrenOf(const CConnection* parent) noexcept;

  // Whether a connection is recorded, and how many are (tests, diagnostics). Any thread.
  static bool isRecorded(const CConnection* connection) noexcept;
  static std::size_t recordedCount() noexcept;

 private:
  NSConnectionCleanup() = default;
};

}  // namespace kavra
