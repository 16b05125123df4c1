/*
 * Keeps one table of the remote methods and answers everything from it. The two lookups index the
 * table by EMethod, while declareInto walks it in order to fill a protocol. The shared protocol is
 * built through that same function, so its positions and those of an extending protocol agree with
 * the enum.
 */
#include "DOService/Service/PDOService.h"

#include <vector>

#include "Ostrix/CException.h"

namespace kavra {
namespace {

struct MethodDeclaration {
  const char* selector;
  std::vector<CRemoteArgument> arguments;
  bool needsAuthentication;
};

constexpr CRemoteArgument kOutText{ERemoteDirection::kOut, ERemoteType::kText};
constexpr CRemoteArgument kOutBool{ERemoteDirection::kOut, ERemoteType::kBool};
constexpr CRemoteArgument kOutInt{ERemoteDirection::kOut, ERemoteType::kInt32};

// In EMethod order.
const std::vector<MethodDeclaration>& declarations() {
  // A row's position is its only link to EMethod: kInfoMethod is 12, so the thirteenth row must be
  // info:. Moving a row without its enumerator would give methods another's selector and
  // authentication rule.
  static const std::vector<MethodDeclaration> table = {
      {PDOService::kAuthenticate, {{ERemoteDirection::kIn, ERemoteType::kText}}, false},
      {PDOService::kCaptureWithKey,
       {{ERemoteDirection::kIn, ERemoteType::kInt64},
        {ERemoteDirection::kInOut, ERemoteType::kText}},
       true},
      {PDOService::kUncapture, {}, true},
      {PDOService::kCaptured, {kOutBool}, true},
      {PDOService::kBusy, {kOutBool}, true},
      {PDOService::kNameSelector, {kOutText}, true},
      {PDOService::kKind, {kOutText}, true},
      {PDOService::kDescription, {kOutText}, true},
      {PDOService::kAddress, {kOutText}, true},
      {PDOService::kUniqueID, {kOutText}, true},
      {PDOService::kSessionID, {kOutText}, true},
      {PDOService::kStatus, {kOutInt}, true},
      {PDOService::kInfo, {kOutText}, false},
      {PDOService::kCurrentActivity, {kOutText}, false},
      {PDOService::kServiceSingleUserMode, {kOutBool}, false},
      {PDOService::kServiceSingleUserID, {kOutInt}, false},
  };
  return table;
}

}  // namespace

const char* PDOService::selector(EMethod method) noexcept {
  return method < kMethodCount ? declarations()[method].selector : nullptr;
}

bool PDOService::needsAuthentication(EMethod method) noexcept {
  // False also for kMethodCount and beyond, so false alone does not prove that the method exists.
  return method < kMethodCount && declarations()[method].needsAuthentication;
}

void PDOService::declareInto(CRemoteProtocol& protocol) {
  if (!protocol.methods().empty())
    throw ostrix::CParamException("PDOService must be the first declarations of a protocol");
  for (const MethodDeclaration& d : declarations()) protocol.declare(d.selector, d.arguments);
}

const CRemoteProtocolRef& PDOService::protocol() {
  // Initialized on the first call, with concurrent callers waiting; if declaring throws, the next
  // call tries again.
  static const CRemoteProtocolRef shared = [] {
    CRemoteProtocolRef p = CRemoteProtocol::New(kName);
    declareInto(*p);
    return p;
  }();
  return shared;
}

}  // namespace kavra
