// CDOClient's discovery (declared in CDOClient.h): a receiver tuned in to the client's kind,
// and the listing of what it has received as display name -> server.
#include "DOService/Client/CDOClient.h"

#include "DOService/Server/IDOServer.h"
#include "DOService/Service/CDOException.h"
#include "Ostrix/CException.h"

namespace kavra {

using ostrix::CString;
using ostrix::CStringRef;

IAdReceiverRef CDOClient::newReceiver(IAdvertisement::AdvertisementKind kind, unsigned long scope,
                                      double updateFrequency, double agingThreshold) {
  return IAdReceiver::New(kind, scope, updateFrequency, agingThreshold,
                          IDOServer::kAdvertisingGroup, IDOServer::kAdvertisingPort);
}

void CDOClient::startListening(IAdvertisement::AdvertisementKind kind, unsigned long scope,
                               double updateFrequency, double agingThreshold) {
  if (listening()) CDOException::Raise(kDOClientAlreadyListening);
  // Exact comparisons: the receiver is the same one only for the very same settings.
  const bool reuse = _receiver && _receiverKind == kind &&
                     _receiver->updateFrequency() == updateFrequency &&
                     _receiver->agingThreshold() == agingThreshold;
  if (!reuse) {
    _receiverKind = kind;
    _receiver = nullptr;  // the old one goes first: it may hold the port the new one needs
    IAdReceiverRef receiver = newReceiver(kind, scope, updateFrequency, agingThreshold);
    if (!receiver) {
      throw ostrix::CParamException(
          CString::sprintf("no receiver for advertisement kind %d", static_cast<int>(kind))
              ->getCharPtr());
    }
    // A receiver that could not be tuned in is not kept: started later, it would take in
    // every kind.
    receiver->tuneInService(_kind);
    _receiver = receiver;
  }
  _receiver->startReceiving();
}

void CDOClient::stopListening() {
  if (!isListening()) CDOException::Raise(kDOClientNotListening);
  _receiver->stopReceiving(false);
}

void CDOClient::listen(DOServerMap& servers) const {
  if (!listening()) CDOException::Raise(kDOClientNotListening);
  AdvertisementMap advertisements;
  _receiver->getAdvertisements(advertisements);
  // In service-ID order, and never over an entry already there: the smallest ID of a name wins.
  for (const auto& [id, ad] : advertisements) {
    servers.emplace(generateUniqueName(ad), CDOServerInfo::fromAdvertisement(*ad));
  }
}

CStringRef CDOClient::generateUniqueName(const IAdvertisementRef& ad) {
  if (!ad) throw ostrix::CNullPointerException("Error: ad is null!");
  CStringRef scheme, host;
  unsigned short port = 0;
  IAdvertisement::parseAddressURL(ad->serviceAddress(), scheme, host, port);
  const CStringRef kind = ostrix::nullToEmptyString(ad->serviceKind());
  const CStringRef text =
      scheme->getStringRef() == "mach"
          ? CString::sprintf("%@://%@", scheme, kind)
          : CString::sprintf("%@://%@.%@:%u", scheme, kind,
                             ostrix::nullToEmptyString(ad->serviceHost()),
                             static_cast<unsigned>(port));
  CStringRef escaped = CURL::addPercentEscapes(text);
  if (!escaped) throw ostrix::CNullPointerException("Error: fixedupString is null!");
  return escaped;
}

}  // namespace kavra
