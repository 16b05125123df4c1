/*
 * Builds the protocol on the first call, under C++'s thread-safe static initialization, and
 * returns that one afterwards.
 */
#include "XMLDOService/Service/PXMLDOService.h"

namespace kavra {

const CRemoteProtocolRef& PXMLDOService::protocol() {
  static const CRemoteProtocolRef shared = [] {
    CRemoteProtocolRef p = CRemoteProtocol::New(kName);
    // Goes first: kDoQueryMethod equals PDOService::kMethodCount, so doQuery: must directly follow
    // the inherited selectors.
    PDOService::declareInto(*p);
    p->declare(kDoQuery, {{ERemoteDirection::kInOut, ERemoteType::kText}});
    return p;
  }();
  return shared;
}

}  // namespace kavra
