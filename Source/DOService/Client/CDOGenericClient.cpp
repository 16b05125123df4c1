/*
 * Binds CDOClient to the protocol of PDOService, so that a caller has only the service kind to
 * supply.
 */
#include "DOService/Client/CDOGenericClient.h"

#include "DOService/Service/PDOService.h"

namespace kavra {

CDOGenericClient::CDOGenericClient(const ostrix::CStringRef& kind)
    : CDOClient(PDOService::protocol(), kind) {}

CDOGenericClientRef CDOGenericClient::New(const ostrix::CStringRef& kind) {
  return CDOGenericClientRef(new CDOGenericClient(kind));
}

}  // namespace kavra
