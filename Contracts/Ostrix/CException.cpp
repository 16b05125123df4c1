/*
 * Builds exceptions and turns their carried data back into a thrown C++ object. constructAndThrow
 * picks the class by type first, and only for type 0 looks the kind up in a process-wide list that
 * registerKind fills; a plain CException is the fallback. One mutex guards that list.
 */
#include "Ostrix/CException.h"

#include <mutex>
#include <vector>

namespace ostrix {
namespace {

struct KindRange {
  CException::ExceptionKind first;
  CException::ExceptionKind last;
  CException::KindThrower thrower;
};

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
// Built on first use, so registerKind can run from another file's static initializer.
std::vector<KindRange>& registry() {
  static std::vector<KindRange> ranges;
  return ranges;
}

}  // namespace

CException::CException(ExceptionType type, const char* message) {
  _data.type = type;
  if (message) _data.message = message;
}

CException::CException(ExceptionKind kind, const char* message) {
  _data.kind = kind;
  if (message) _data.message = message;
}

void CException::Throw() const { throw *this; }

void CException::registerKind(ExceptionKind first, ExceptionKind last, KindThrower thrower) {
  std::lock_guard lock(registryMutex());
  registry().push_back({first, last, std::move(thrower)});
}

void CException::constructAndThrow(const CExceptionData& source, const char* extra, int) {
  CExceptionData data = source;
  if (extra && *extra) data.message += extra;
  switch (data.type) {
    case kParamException: throw CParamException(data.message.c_str());
    case kNullPointerException: throw CNullPointerException(data.message.c_str());
    case kNSException: throw CNSException(data.message.c_str());
    case kUnknownException: throw CUnknownException(data.message.c_str());
    default: break;
  }
  if (data.type == 0) {
    KindThrower thrower;
    {
      // The thrower is copied out and called after the lock is released, so it may itself use
      // registerKind. Where ranges overlap the latest registration wins, as the loop does not stop
      // at a match.
      std::lock_guard lock(registryMutex());
      for (const auto& range : registry())
        if (data.kind >= range.first && data.kind <= range.last) thrower = range.thrower;
    }
    if (thrower) thrower(data);  // throws
  }
  // Also reached with a type outside the switch, such as 7, which the exception keeps.
  throw CException(std::move(data));
}

CNSException MakeNSException(const std::string& name, const std::string& reason) {
  CNSException e;
  e.concatMessage("NSException raised by '%s', reason = '%s'", name.c_str(), reason.c_str());
  return e;
}

}  // namespace ostrix
