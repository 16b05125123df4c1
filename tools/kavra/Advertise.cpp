// `kavra advertise`: one record, published until SIGINT or SIGTERM, then withdrawn.
#include <iostream>

#include "Advertising/IAdvertiser.h"
#include "Commands.h"
#include "CommandSupport.h"
#include "Ostrix/CUUID.h"
#include "ServiceManager/IServiceManager.h"

namespace kavra::command {

// A transport name or address that cannot be used throws CUsageError from the first two calls,
// before a record or advertiser exists, so nothing has to be undone.
int runAdvertise(const AdvertiseOptions& options) {
  const IAdvertisement::AdvertisementKind kind = transportKind(options.transport);
  const CURLRef address = serviceURL(options.address);
  // Held in a variable because a generated ID must be both in the record and in the printed line.
  const ostrix::CStringRef id =
      options.id.empty() ? ostrix::CUUID::NewString() : ostrix::CSTR(options.id);
  // An option left empty goes into the record as a null handle, not as an empty string.
  const auto optional = [](const std::string& value) {
    return value.empty() ? ostrix::CStringRef() : ostrix::CSTR(value);
  };
  const IAdvertisementRef ad = IAdvertisement::New(
      id, ostrix::CSTR(options.name), ostrix::CSTR(options.kind), optional(options.description),
      optional(options.data), nullptr, 0, address, false, -1);

  const CSignalWaiter signals;  // before the advertiser starts its thread
  IAdvertiserRef advertiser =
      IAdvertiser::New(kind, options.scope, IAdvertiser::kDefaultBroadcastInterval,
                       IServiceManager::kMulticastAddress, IServiceManager::kMulticastPort);
  if (!advertiser) throw CUsageError("no transport for '" + options.transport + "'");
  advertiser->addAdvertisement(ad);
  advertiser->startAdvertising();
  // The transport is printed from the resolved kind, so "default" shows up as the transport it
  // stands for.
  std::cout << "advertising " << options.name << " (" << options.kind << ") id " << text(id)
            << " at " << options.address << " over " << transportName(kind) << std::endl;
  // A negative timeout has no deadline, so this returns only with a signal number.
  const int signal = signals.wait(std::chrono::milliseconds(-1));
  advertiser->stopAdvertising();
  advertiser->removeAllAdvertisements();
  std::cout << "withdrawn after signal " << signal << std::endl;
  return kExitSuccess;
}

}  // namespace kavra::command
