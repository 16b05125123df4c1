// The timer that ends a timed capture of a service: it fires once on the run loop of the thread
// that captured the service and uncaptures the server.
#pragma once

#include <atomic>

#include "Ostrix/CSharedObject.h"
#include "Ostrix/KavraExport.h"
#include "Platform/CRunLoopTimer.h"

namespace kavra {

class CDOServer;
class ServiceCaptureTimer;
using ServiceCaptureTimerRef = ostrix::TSharedRef<ServiceCaptureTimer>;

class KAVRA_EXPORT ServiceCaptureTimer : public ostrix::CSharedObject {
 public:
  // Longest capture the timer keeps (about 68 years); longer ones are cut to it.
  static constexpr long kMaxSeconds = 0x7FFFFFFF;

  // A timer that calls signal() once, `seconds` from now, on the calling thread's run loop.
  // `server` is not owned: the server invalidates its timer before it goes away.
  static ServiceCaptureTimerRef newWithDuration(long seconds, CDOServer* server);

  // Forgets the timer and uncaptures the server (once; nothing after invalidate()). Called by
  // the run loop.
  void signal();
  // Stops the timer for good; signal() will not reach the server. Any thread; call it on the
  // timer's thread to be sure that a firing in progress has ended.
  void invalidate() noexcept;
  // Whether the timer will still fire.
  bool isValid() const noexcept;

  ~ServiceCaptureTimer() override;

 private:
  explicit ServiceCaptureTimer(CDOServer* server) : _server(server) {}

  CRunLoopTimerRef _timer;
  std::atomic<CDOServer*> _server;
};

}  // namespace kavra
