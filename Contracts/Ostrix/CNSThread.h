// A worker thread whose every pass runs inside an autorelease-pool scope.
#pragma once

#include "Ostrix/CThread.h"
#include "Ostrix/KavraExport.h"

namespace ostrix {

// A CThread for work written against an object runtime: each pass runs inside its own
// CNSAutoReleasePool scope. On Linux that scope is a marker only (see CNSAutoReleasePool), so
// this thread behaves as a CPThread does. See CThread for running, exiting and destruction.
class KAVRA_EXPORT CNSThread : public CThread {
 protected:
  CNSThread() = default;
  ~CNSThread() override = default;

  // Starts the worker as a detached system thread. Throws CNSException naming the system's
  // reason when no thread can be created.
  void createThread() override;

 private:
  void runPass() override;
};

using CNSThreadRef = TSharedRef<CNSThread>;

}  // namespace ostrix
