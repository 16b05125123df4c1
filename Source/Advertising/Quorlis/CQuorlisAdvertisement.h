// One DNS-SD service instance found by a browser, and its resolution into a list of
// (interface, address, text record) triples.
#pragma once

#include <string>
#include <vector>

#include "Advertising/Quorlis/CQuorlisService.h"
#include "Advertising/Quorlis/IQuorlisResolverListener.h"
#include "Platform/DNSServiceDiscovery.h"

namespace kavra {

// States: not resolving, resolving. Its own listener (state changes), forwarding to an outside
// one. The resolution belongs to the run loop of the thread that called startResolving and
// keeps running: each burst of replies replaces the address list and is reported once. The
// owner keeps a reference to the instance while it resolves (the platform holds the bare
// pointer). Public operations may be called from any thread, addAddress only from the
// resolution's thread.
class CQuorlisAdvertisement : public CQuorlisService, public IQuorlisResolverListener {
 public:
  // One resolution result, a value. The socket addresses are kept whole (their size is that
  // of their family's structure).
  class CQuorlisAddress {
   public:
    // Copies of the socket addresses (null gives an empty one) and the resolved form of
    // `text` (null: no text record).
    CQuorlisAddress(const sockaddr* interface, const sockaddr* address, const char* text);

    // The stored socket addresses; null when empty.
    const sockaddr* interface() const noexcept;
    const sockaddr* address() const noexcept;
    // The text record with every 0x01 byte removed, NUL-terminated; null when the reply had
    // none.
    const char* textRecord() const noexcept { return _hasText ? _textRecord.c_str() : nullptr; }
    // Its length without the NUL.
    std::size_t textRecordLength() const noexcept { return _textRecord.size(); }

    // `text` without its 0x01 bytes (the runs of the registration form joined again).
    static std::string extractTextRecord(const char* text);
    // Makes `text` the text record, unchanged (null: none).
    void updateTextRecord(const char* text);

   private:
    static std::string copyAddress(const sockaddr* address);

    std::string _interface;
    std::string _address;
    std::string _textRecord;
    bool _hasText = false;
  };

  CQuorlisAdvertisement(const ostrix::CStringRef& name, const ostrix::CStringRef& regType,
                        const ostrix::CStringRef& domain);
  // Ends the resolution without reporting.
  ~CQuorlisAdvertisement() override;

  // Not owned; null tells nobody.
  void setListener(IQuorlisResolverListener* listener);

  // Starts resolving on the calling thread's run loop. When the platform gives no reference,
  // reports didNotResolveService before it returns (and stays resolving until
  // stopResolving). Throws CParamException "service already resolving" while resolving.
  void startResolving();
  // Ends the resolution (no reply arrives after it); nobody is told.
  void stopResolving();
  bool resolving() const;

  // The last complete address list.
  void getAddresses(std::vector<CQuorlisAddress>& out) const;

  // Orders by name, type, then domain (CString::compare); a null or empty domain counts as
  // "local.". Negative, zero or positive.
  int compare(const CQuorlisAdvertisement& other) const;

  void didResolveService(const CQuorlisAdvertisementRef& instance) override;
  void didNotResolveService(const CQuorlisAdvertisementRef& instance) override;
  // Does nothing: every text record change arrives as a new burst.
  void didUpdateServiceTextRecord(const CQuorlisAdvertisementRef& instance) override;

  // Adds one reply to the burst in progress; unless `moreComing`, the burst becomes the
  // address list.
  void addAddress(const sockaddr* interface, const sockaddr* address, const char* text,
                  bool moreComing);

  // The resolve callback given to the platform; `context` is the instance. Never throws.
  static void dns_resolve_reply(sockaddr* interface, sockaddr* address, const char* text,
                                DNSServiceDiscoveryReplyFlags flags, void* context);

 private:
  IQuorlisResolverListener* _listener = nullptr;
  bool _resolving = false;
  std::vector<CQuorlisAddress> _pendingAddresses;  // the resolution's thread only
  std::vector<CQuorlisAddress> _addresses;
};

using CQuorlisAddress = CQuorlisAdvertisement::CQuorlisAddress;

// Orders instances by compare.
struct CQuorlisAdvertisementLess {
  bool operator()(const CQuorlisAdvertisementRef& a, const CQuorlisAdvertisementRef& b) const {
    return a->compare(*b) < 0;
  }
};

}  // namespace kavra
