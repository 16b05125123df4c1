// The advertisement record: how a running service describes itself to the processes that look
// for it. Kinds of transport, scopes, versions, unique names, address parts and equality.
#pragma once

#include "Ostrix/CSharedObject.h"
#include "Ostrix/CString.h"
#include "Ostrix/CURL.h"
#include "Ostrix/IXMLObject.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

class IAdvertisement;
using IAdvertisementRef = ostrix::TSharedRef<IAdvertisement>;

// Scope bits: where a record may be seen.
inline constexpr unsigned long kAdScopeLocal = 1;    // this machine
inline constexpr unsigned long kAdScopeNetwork = 2;  // other machines on the network

// Values of the network-protocol info: the address family of the service address.
inline constexpr const char* kAdvertisementServiceNetProtocolIPv4 = "ipv4";
inline constexpr const char* kAdvertisementServiceNetProtocolIPv6 = "ipv6";

// How receivers build a service address from its parts: scheme, host and port.
inline constexpr const char* kAdvertisementServiceAddressParsePattern = "%s://%s:%d";
inline constexpr const char* kAdvertisementServiceAddressDefaultProtocol = "tcp";

// A record describing one running service instance. Records are reference counted; hold them
// through IAdvertisementRef. The getters are the interface; the setters, scope, flags and
// version belong to CAdvertisement, the only implementation.
//
// Not thread-safe: one thread at a time.
class KAVRA_EXPORT IAdvertisement : public ostrix::IXMLObject {
 public:
  // The transport that advertisers and receivers use.
  // A fixed underlying type: kinds arrive from callers and configuration, and any number must be
  // a value the factories can refuse rather than undefined behaviour.
  enum AdvertisementKind : int {
    kDefaultAdKind = 0,    // whatever kDefaultAdvertisementKind holds
    kDNCAdKind = 1,        // notifications between the processes of this machine
    kMulticastAdKind = 2,  // UDP multicast
    kQuorlisAdKind = 3,    // DNS Service Discovery
  };

  // The kind that kDefaultAdKind stands for, read from the product configuration when the
  // library is loaded (readDefaultAdKind). Do not read it from other static initialisers.
  static const AdvertisementKind kDefaultAdvertisementKind;
  // Both scope bits.
  static constexpr unsigned long kDefaultAdvertisementScope = kAdScopeLocal | kAdScopeNetwork;
  // The format version of records this library writes.
  static constexpr int kCurrentMajorVersion = 2;
  static constexpr int kCurrentMinorVersion = 1;

  // Always "ad".
  ostrix::CStringRef entityName() const override = 0;

  virtual ostrix::CStringRef serviceID() const = 0;
  virtual ostrix::CStringRef serviceName() const = 0;
  virtual ostrix::CStringRef serviceKind() const = 0;
  virtual ostrix::CStringRef serviceDescription() const = 0;
  virtual ostrix::CStringRef serviceHost() const = 0;
  virtual ostrix::CStringRef serviceData() const = 0;
  virtual ostrix::CStringRef serviceSessionID() const = 0;
  virtual unsigned long serviceStatus() const = 0;
  virtual CURLRef serviceAddress() const = 0;
  virtual ostrix::CStringRef serviceNetProtocolInfo() const = 0;
  virtual bool serviceSingleUserMode() const = 0;
  virtual int serviceSingleUserID() const = 0;
  // Whether a peer that reads this record understands addresses of the protocol: "ipv4"
  // always; "ipv6" from format version 2.1 on; any other protocol (or null) never.
  virtual bool isSupported(const ostrix::CStringRef& protocol) const = 0;

  // A complete copy of `src` (every attribute, through its XML text).
  static IAdvertisementRef New(const IAdvertisement& src);
  // The record the text describes; throws as CAdvertisement(const CStringRef&).
  static IAdvertisementRef New(const ostrix::CStringRef& xml);
  // A record of this host (see CAdvertisement's ten-argument constructor).
  static IAdvertisementRef New(const ostrix::CStringRef& id, const ostrix::CStringRef& name,
                               const ostrix::CStringRef& kind,
                               const ostrix::CStringRef& description,
                               const ostrix::CStringRef& data, const ostrix::CStringRef& sessionID,
                               unsigned long status, const CURLRef& address, bool singleUserMode,
                               int singleUserID);

  // The DNS-SD instance name: the service name, "-", the service ID, with the name shortened
  // (whole characters from the end) until the whole fits one DNS label of 63 UTF-8 bytes.
  // Null strings count as empty. An ID longer than 62 bytes cannot fit; the name is then empty.
  ostrix::CStringRef uniqueName() const;
  // Splits a unique name into service name and service ID. Both are null first; a name that
  // ends in a UUID-shaped ID (36 characters with hyphens at 8, 13, 18 and 23) gives the ID and
  // the name before the separating hyphen (null when there is none); any other non-empty text
  // is the name alone.
  static void parseUniqueName(const ostrix::CStringRef& uniqueName, ostrix::CStringRef& name,
                              ostrix::CStringRef& id);
  // The scheme, host and port of a valid service address. Throws CParamException "service
  // address url cannot be decomposed (bad url format) = '<url text>'" for an invalid or null
  // URL, and then leaves the outputs as they were.
  static void parseAddressURL(const CURLRef& url, ostrix::CStringRef& scheme,
                              ostrix::CStringRef& host, unsigned short& port);

  // The current format version: "2.1", and 2 and 1.
  static ostrix::CStringRef curVersion();
  static void getCurVersion(int& major, int& minor) noexcept;

  // Reads the advertising method of the product configuration (CKavraConfigFile, so the file
  // that KAVRA_CONFIG names, or the default path): 1 gives kDNCAdKind, 2 kMulticastAdKind, any
  // other value or none kQuorlisAdKind. Never throws.
  static AdvertisementKind readDefaultAdKind() noexcept;

  // Equal when ID, name, kind, description, host, data, session ID (null counting as empty),
  // status, single-user mode, single-user ID and address text agree. Network-protocol info,
  // scope, flags and version take no part.
  bool operator==(const IAdvertisement& other) const;
  bool operator!=(const IAdvertisement& other) const { return !(*this == other); }

 protected:
  IAdvertisement() = default;
  IAdvertisement(const IAdvertisement&) = default;
  IAdvertisement& operator=(const IAdvertisement&) = default;
};

}  // namespace kavra
