// A file-descriptor source of a run loop: readiness callbacks for one descriptor.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "Ostrix/CSharedObject.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

struct CRunLoopAnchor;
class CRunLoopSource;
using CRunLoopSourceRef = ostrix::TSharedRef<CRunLoopSource>;

// Made by CRunLoop::addSource. Readiness is level-triggered, as with poll(): while the
// descriptor stays ready for an event of interest the callback is called again on each pass.
// The descriptor is not owned: the caller closes it, after remove(). The loop sets it to
// non-blocking mode.
class KAVRA_EXPORT CRunLoopSource : public ostrix::CSharedObject {
 public:
  // Event bits of interest and of readiness. An error or hang-up on the descriptor is reported
  // as readiness for every event of interest, so the next read or write sees it.
  enum Event : unsigned { kReadable = 1, kWritable = 2 };
  using Callback = std::function<void(unsigned readyEvents)>;

  // Changes the events of interest (0 pauses the source). Any thread, also from inside the
  // callback; takes effect on the loop's next pass.
  void setEvents(unsigned events);
  unsigned events() const noexcept { return _events.load(std::memory_order_acquire); }
  int fileDescriptor() const noexcept { return _fd; }

  // Stops watching the descriptor for good. Any thread, also from inside the callback. Called
  // on the loop's thread, the callback never runs again once it returns and the descriptor may
  // be closed at once; called from another thread, a call that the loop has just begun may
  // still run, so close the descriptor from a callback posted to the loop afterwards.
  void remove() noexcept;
  bool isValid() const noexcept { return _valid.load(std::memory_order_acquire); }

  ~CRunLoopSource() override;

 private:
  friend class CRunLoop;
  friend struct CRunLoopAnchor;
  CRunLoopSource(int fd, unsigned events, Callback callback,
                 std::shared_ptr<CRunLoopAnchor> anchor);

  const int _fd;
  std::atomic<unsigned> _events;
  Callback _callback;  // used on the loop's thread only
  std::atomic<bool> _valid{true};
  const std::shared_ptr<CRunLoopAnchor> _anchor;
};

}  // namespace kavra
