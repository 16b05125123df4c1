// What is known about the machine behind a service URL: its name, its addresses, whether it is
// this machine. The service operation hostInfo returns one.
#pragma once

#include <vector>

#include "Ostrix/CSharedObject.h"
#include "Ostrix/CString.h"
#include "Ostrix/CURL.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

class IDOHostInfoClient;
using IDOHostInfoClientRef = ostrix::TSharedRef<IDOHostInfoClient>;

// Built once, complete when New returns, immutable afterwards (any thread may read it).
class KAVRA_EXPORT IDOHostInfoClient : public ostrix::CSharedObject {
 public:
  // Describes the machine of `url`. With `lookUpNames` true, a host name is resolved to its
  // addresses (waiting at most `addressTimeout` seconds) and an address to the machine's name
  // (at most `nameTimeout` seconds); with false nothing is looked up and the URL's host is all
  // that is known. A time-out of 0 or less skips that lookup. Lookups that do not finish in time
  // are abandoned (isResolved() is then false); they never hold up the caller longer. A "mach"
  // URL describes this machine. Throws CNullPointerException "Error: url is null!" for a null
  // URL, CParamException for one that is not a service URL or a time-out that is not a number.
  static IDOHostInfoClientRef New(const CURLRef& url, bool lookUpNames, double addressTimeout,
                                  double nameTimeout);

  // The URL it describes.
  virtual CURLRef url() const = 0;
  // The machine's name: the URL's host name; for an address, the name found for it, else the
  // address text; for a "mach" URL, this host's name.
  virtual ostrix::CStringRef hostName() const = 0;
  // The machine's addresses as numeric texts ("10.0.1.7", "fe80::1"), without repeats: the URL's
  // own address, or those a name resolved to; empty when a name was not (or not yet) resolved.
  virtual const std::vector<ostrix::CStringRef>& addresses() const = 0;
  // Whether the machine is this one (CNetworkUtils::isLocalAddress, or one of the addresses is
  // an address of this machine).
  virtual bool isLocal() const = 0;
  // Whether every lookup that was asked for finished within its time-out.
  virtual bool isResolved() const = 0;
  // Why a lookup gave nothing ("timed out", the resolver's reason); null when none failed.
  virtual ostrix::CStringRef error() const = 0;

 protected:
  IDOHostInfoClient() = default;
};

}  // namespace kavra
