// Name, type, domain and full name of a DNS-SD service instance.
#include "Advertising/Quorlis/CQuorlisService.h"

#include <mutex>

#include "Advertising/Quorlis/CQuorlisStrings.h"

namespace kavra {

using ostrix::CStringRef;

// Keeps the identity of a service instance and hands out its text and its full name under the
// mutex.
CQuorlisService::CQuorlisService(const CStringRef& name, const CStringRef& regType,
                                 const CStringRef& domain)
    : _mutex(new ostrix::CMutex()), _name(name), _regType(regType), _domain(domain) {}

CQuorlisService::~CQuorlisService() = default;

CStringRef CQuorlisService::info() const {
  std::lock_guard lock(*_mutex);
  return _info;
}

CStringRef CQuorlisService::fullName() const {
  std::lock_guard lock(*_mutex);
  // The name's parts are const, so the string built on the first call stays right. A null domain
  // and "local." give equal names.
  if (!_fullName) {
    const CStringRef domain = _domain && !_domain->isEmpty() ? _domain : kLocalDomainStr;
    _fullName = ostrix::CString::sprintf("%@.%@@%@", _name, _regType, domain);
  }
  return _fullName;
}

const char* CQuorlisService::domainArgument() const noexcept {
  return _domain ? _domain->getCharPtr() : "";
}

}  // namespace kavra
