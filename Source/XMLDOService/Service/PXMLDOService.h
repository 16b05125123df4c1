// The remote protocol of an XML query service: the sixteen selectors of every service
// (PDOService) and "doQuery:", declared after them.
#pragma once

#include <cstddef>

#include "DOService/Service/PDOService.h"
#include "Ostrix/KavraExport.h"
#include "Platform/CRemoteProtocol.h"

namespace kavra {

// doQuery:   in-out text: the query document's text in, the result document's text out.
//            Answered only on a connection that has authenticated; returns the null text or
//            the error text, as every PDOService method (nothing is written back on failure).
class KAVRA_EXPORT PXMLDOService {
 public:
  static constexpr const char* kName = "PXMLDOService";
  static constexpr const char* kDoQuery = "doQuery:";
  // The position of doQuery: in the protocol (CRemoteMethod::index()).
  static constexpr std::size_t kDoQueryMethod = PDOService::kMethodCount;

  // The protocol, declared once and shared (read-only). Any thread.
  static const CRemoteProtocolRef& protocol();

  PXMLDOService() = delete;
};

}  // namespace kavra
