// Control codes of a DNS-SD receiver's thread.
#include "Advertising/Quorlis/CReceivingThread.h"

namespace kavra {

void CReceivingThread::start() {
  // begin() returned once the loop ran; it runs until the thread ends.
  sendMachMessage(kStartBrowsers);
}

void CReceivingThread::stop(bool wait) {
  if (isCurrentThread()) {
    handle(kStopBrowsers);
    return;
  }
  if (threadReady().get() != 1) return;  // ended: nothing runs any more
  if (wait) {
    perform([this] { handle(kStopBrowsers); });
  } else {
    sendMachMessage(kStopBrowsers);
  }
}

void CReceivingThread::sendMachMessage(int code) {
  post([this, code] { handle(code); });
}

void CReceivingThread::handle(int code) {
  switch (code) {
    case kStartBrowsers:
      startBrowser();
      break;
    case kStopBrowsers:
      stopBrowser();
      break;
    case kEndThread:
      end();
      break;
    default:
      break;
  }
}

}  // namespace kavra
