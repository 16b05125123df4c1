/*
 * Runs each pass of a worker inside a pool scope and starts that worker as a detached std::thread,
 * turning a std::system_error into a CNSException.
 */
#include "Ostrix/CNSThread.h"

#include <system_error>
#include <thread>

#include "Ostrix/CException.h"
#include "Ostrix/CNSAutoReleasePool.h"

namespace ostrix {

void CNSThread::createThread() {
  try {
    std::thread(threadBody()).detach();
  } catch (const std::system_error& e) {
    throw MakeNSException("std::thread", e.what());
  }
}

void CNSThread::runPass() {
  [[maybe_unused]] CNSAutoReleasePool pool;
  runOnce();
}

}  // namespace ostrix
