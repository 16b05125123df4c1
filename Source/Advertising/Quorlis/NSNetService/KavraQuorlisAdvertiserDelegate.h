// The delegate of the net services of one net-service advertiser: hands their publication
// reports to it.
#pragma once

#include "Platform/INetServiceDelegate.h"

namespace kavra {

class CRAdvertiser;

// Called on the advertiser's publishing thread; every exception is dropped there.
class KavraQuorlisAdvertiserDelegate final : public INetServiceDelegate {
 public:
  explicit KavraQuorlisAdvertiserDelegate(CRAdvertiser& advertiser) : _advertiser(advertiser) {}

  void netServiceWillPublish(CNetService& service) override;
  // A collision publishes the advertisement under its next service name; any other error is
  // logged (handleError).
  void netServiceDidNotPublish(CNetService& service, int errorCode) override;
  void netServiceDidStop(CNetService&) override {}

  // Logs "Quorlis error occurred: <n>.".
  static void handleError(int errorCode) noexcept;

 private:
  CRAdvertiser& _advertiser;
};

}  // namespace kavra
