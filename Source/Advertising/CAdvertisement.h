// The advertisement record as the system builds, copies, changes and compares it: an
// IAdvertisement whose whole state is one <ad> element (CXMLAdvertisement).
#pragma once

#include "Advertising/CXMLAdvertisement.h"
#include "Advertising/IAdvertisement.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

class CAdvertisement;
using CAdvertisementRef = ostrix::TSharedRef<CAdvertisement>;

// The only implementation of IAdvertisement. Every accessor forwards to the element, so a
// record can always be written as text and read back without loss.
//
// Not thread-safe: one thread at a time.
class KAVRA_EXPORT CAdvertisement : public IAdvertisement {
 public:
  // An empty record carrying the current version (2.1).
  CAdvertisement();
  // The record the text describes, with or without the XML declaration; no version is added
  // (a text without one reads 1.0). Throws CParamException for text that is not well-formed,
  // too large or without an <ad> element, CNullPointerException for a null text.
  explicit CAdvertisement(const ostrix::CStringRef& xml);
  // A new record of the current version with eleven properties of `src`: ID, name, kind,
  // description, host, data, session ID, status, address, single-user mode and ID. Network-
  // protocol info, scope, flags and version are not copied (IAdvertisement::New(src) copies
  // everything).
  explicit CAdvertisement(const IAdvertisement& src);
  // The same as the constructor above.
  CAdvertisement(const CAdvertisement& src);
  CAdvertisement& operator=(const CAdvertisement&) = delete;
  // A new record of the current version with these properties; its host is this machine's
  // name (ostrix::CInetAddress::getHostName(true)).
  CAdvertisement(const ostrix::CStringRef& id, const ostrix::CStringRef& name,
                 const ostrix::CStringRef& kind, const ostrix::CStringRef& description,
                 const ostrix::CStringRef& data, const ostrix::CStringRef& sessionID,
                 unsigned long status, const CURLRef& address, bool singleUserMode,
                 int singleUserID);
  ~CAdvertisement() override;

  ostrix::CStringRef entityName() const override;
  ostrix::CStringRef toXMLString(bool withHeader) const override;
  // Replaces the whole record; throws as the text constructor and is then unchanged.
  void fromXMLString(const ostrix::CStringRef& xml) override;

  ostrix::CStringRef serviceID() const override;
  ostrix::CStringRef serviceName() const override;
  ostrix::CStringRef serviceKind() const override;
  ostrix::CStringRef serviceDescription() const override;
  ostrix::CStringRef serviceHost() const override;
  ostrix::CStringRef serviceData() const override;
  ostrix::CStringRef serviceSessionID() const override;
  // 0 when the record has no status.
  unsigned long serviceStatus() const override;
  CURLRef serviceAddress() const override;
  ostrix::CStringRef serviceNetProtocolInfo() const override;
  bool serviceSingleUserMode() const override;
  int serviceSingleUserID() const override;
  bool isSupported(const ostrix::CStringRef& protocol) const override;

  // 0 when absent.
  unsigned long scope() const;
  bool removalFlag() const;
  bool repeatFlag() const;
  // 1 and 0 for a record without a version, or with one that is not "<major>.<minor>".
  void getVersion(int& major, int& minor) const;

  // Setters write their attribute at once; a null string, scope 0 and false flags remove it.
  // ID, kind, host, session ID and network-protocol info are written unchanged: one holding a
  // NUL byte throws CParamException and leaves the record as it was.
  void setServiceID(const ostrix::CStringRef& id);
  void setServiceName(const ostrix::CStringRef& name);
  void setServiceKind(const ostrix::CStringRef& kind);
  void setServiceDescription(const ostrix::CStringRef& description);
  void setServiceHost(const ostrix::CStringRef& host);
  void setServiceData(const ostrix::CStringRef& data);
  void setServiceSessionID(const ostrix::CStringRef& sessionID);
  void setServiceNetProtocolInfo(const ostrix::CStringRef& info);
  void setServiceStatus(unsigned long status);
  void setServiceAddress(const CURLRef& address);
  void setServiceSingleUserMode(bool singleUserMode);
  void setServiceSingleUserID(int singleUserID);
  void setScope(unsigned long scope);
  void setRemovalFlag(bool removal);
  void setRepeatFlag(bool repeat);
  void setVersion(int major, int minor);

  // The element behind the record.
  const CXMLAdvertisement& xmlAdvertisement() const noexcept { return _xml; }

 private:
  CXMLAdvertisement _xml;
};

}  // namespace kavra
