// Whether something listens at a TCP address: one connection attempt, answered on the run loop
// of the thread that started it, never blocking that thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "Ostrix/CSharedObject.h"
#include "Platform/CRunLoop.h"

struct sockaddr;

namespace kavra {

class CTCPProbe;
using CTCPProbeRef = ostrix::TSharedRef<CTCPProbe>;

// The connection, once made, is closed at once without a byte sent.
class CTCPProbe : public ostrix::CSharedObject {
 public:
  // kOpen: the connection was accepted. kClosed: refused, unreachable, or no answer within the
  // time allowed.
  enum Result { kOpen, kClosed };
  using Callback = std::function<void(Result)>;

  // Tries `address` (a sockaddr_in or sockaddr_in6 with its port) for at most `timeout`;
  // `done` runs once on the calling thread's run loop, unless cancel() comes first. Another
  // family, or a socket the system refuses, answers kClosed (on the loop as well). Never throws
  // for the address.
  static CTCPProbeRef start(const sockaddr* address, std::chrono::milliseconds timeout,
                            Callback done);

  // `done` will not run once this returns on the probe's thread (from another thread, a `done`
  // that the loop has just begun may still run). The destructor cancels.
  void cancel() noexcept;

  ~CTCPProbe() override;

 private:
  struct State;
  CTCPProbe(std::shared_ptr<State> state, CRunLoopRef loop);
  // The handle, not the state, holds the loop: the state lives in the loop's pending handlers,
  // and a loop that ended with a probe pending would otherwise keep itself alive through them.
  const std::shared_ptr<State> _state;
  const CRunLoopRef _loop;
};

}  // namespace kavra
