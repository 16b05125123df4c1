// The common base of a registered DNS-SD service instance (CQuorlisPublisher) and of a found
// one (CQuorlisAdvertisement): name, type, domain, text information and the current activity.
#pragma once

#include "Advertising/Quorlis/CAutoDNSService.h"
#include "Ostrix/CMutex.h"
#include "Ostrix/CString.h"

namespace kavra {

class CQuorlisService : public ostrix::CSharedObject {
 public:
  // Any of the three may be null; a null or empty domain means the default domains.
  CQuorlisService(const ostrix::CStringRef& name, const ostrix::CStringRef& regType,
                  const ostrix::CStringRef& domain);
  ~CQuorlisService() override;
  CQuorlisService(const CQuorlisService&) = delete;
  CQuorlisService& operator=(const CQuorlisService&) = delete;

  // The values given at construction, possibly null.
  const ostrix::CStringRef& name() const noexcept { return _name; }
  const ostrix::CStringRef& regType() const noexcept { return _regType; }
  const ostrix::CStringRef& domain() const noexcept { return _domain; }
  // The text record content last published or resolved; null until there is one. Any thread.
  ostrix::CStringRef info() const;
  // "<name>.<type>@<domain>", a null or empty domain written "local."
  // ("N._tsk._tcp.@local."); made once. Any thread.
  ostrix::CStringRef fullName() const;

 protected:
  // The domain as a C string for the platform calls: "" when none.
  const char* domainArgument() const noexcept;

  ostrix::CMutexRef _mutex;
  CAutoDNSService _dnsService;  // the current activity; guarded by _mutex
  mutable ostrix::CStringRef _fullName;
  const ostrix::CStringRef _name;
  const ostrix::CStringRef _regType;
  const ostrix::CStringRef _domain;
  ostrix::CStringRef _info;  // guarded by _mutex
};

}  // namespace kavra
