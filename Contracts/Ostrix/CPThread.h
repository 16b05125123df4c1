// A worker thread on a POSIX thread: the thread class the transports derive from.
#pragma once

#include "Ostrix/CThread.h"
#include "Ostrix/KavraExport.h"

namespace ostrix {

// A CThread whose worker is a detached POSIX thread. Subclasses supply runOnce (see CThread for
// running, exiting and what a subclass destructor must do).
class KAVRA_EXPORT CPThread : public CThread {
 protected:
  CPThread() = default;
  ~CPThread() override = default;

  // Starts the worker with pthread_create. Throws CNSException naming the system's reason when
  // no thread can be created.
  void createThread() override;

 private:
  static void* start(void* body);
};

using CPThreadRef = TSharedRef<CPThread>;

}  // namespace ostrix
