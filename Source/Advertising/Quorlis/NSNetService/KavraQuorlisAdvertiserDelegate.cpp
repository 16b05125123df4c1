// Publication reports of the net-service advertiser's net services.
#include "Advertising/Quorlis/NSNetService/KavraQuorlisAdvertiserDelegate.h"

#include "Advertising/Quorlis/NSNetService/CRAdvertiser.h"
#include "KavraSupport/CFUtil.h"

namespace kavra {

void KavraQuorlisAdvertiserDelegate::netServiceWillPublish(CNetService& service) {
  try {
    _advertiser.confirmPublish(service);
  } catch (...) {
  }
}

void KavraQuorlisAdvertiserDelegate::netServiceDidNotPublish(CNetService& service,
                                                            int errorCode) {
  try {
    // A collision is the one error that keeps the advertisement going: "N" continues as "N 2", and
    // nothing is logged.
    if (errorCode == CNetService::kCollisionError) {
      _advertiser.resolveNameConflict(service);
    } else {
      // The publication is ended before the error is logged, so the advertiser has already dropped
      // it by the time the console shows the code.
      _advertiser.publicationEnded(service);
      handleError(errorCode);
    }
  } catch (...) {
  }
}

void KavraQuorlisAdvertiserDelegate::handleError(int errorCode) noexcept {
  CFUtil::LogToConsole(ostrix::CString::sprintf("Quorlis error occurred: %d.", errorCode));
}

}  // namespace kavra
