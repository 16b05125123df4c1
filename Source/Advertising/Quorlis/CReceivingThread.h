// The thread of a DNS-SD receiver: a run loop on which its browsers and resolutions live,
// driven by control codes that other threads send it.
#pragma once

#include "Advertising/Quorlis/CRunLoopThread.h"
#include "KavraSupport/CCondition.h"
#include "Ostrix/CMutex.h"

namespace kavra {

// The control codes are handled strictly in the order sent: 0 starts the browsers, 1 stops
// them, 2 ends the loop, any other is ignored. A receiver's thread supplies what starting and
// stopping its browsers means; callers only post codes and wait on browsersStarted().
class CReceivingThread : public CRunLoopThread {
 public:
  enum Code { kStartBrowsers = 0, kStopBrowsers = 1, kEndThread = 2 };

  // Sends kStartBrowsers once the thread runs.
  void start();
  // Sends kStopBrowsers once the thread runs; with `wait`, returns once it is handled (every
  // browser reported its stop). From the receiving thread itself it stops them at once.
  void stop(bool wait);
  // Sends one control code.
  void sendMachMessage(int code);
  // What a control code does, on the receiving thread.
  void handle(int code);

  // On the receiving thread, under the start-and-stop mutex: nothing while already browsing,
  // respectively while not browsing.
  virtual void startBrowser() = 0;
  virtual void stopBrowser() = 0;

  // 1 once every browser started, 0 again when all stopped.
  CCondition& browsersStarted() noexcept { return _browsersStarted; }

 protected:
  CReceivingThread() : _mutex(new ostrix::CMutex()) {}

  ostrix::CMutexRef _mutex;  // guards starting and stopping the browsers
  CCondition _browsersStarted{0};
};

}  // namespace kavra
