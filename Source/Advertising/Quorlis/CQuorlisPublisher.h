// One DNS-SD service registration: name, type, domain, port and text record; retries under a
// numbered name ("N 2", "N 3", ...) when the name is taken, and replaces the text record of a
// running registration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Advertising/Quorlis/CQuorlisService.h"
#include "Advertising/Quorlis/IQuorlisPublisherListener.h"

namespace kavra {

// States: idle, publishing (requested, not confirmed), published (confirmed). Every operation
// may be called from any thread; the registration belongs to the run loop of the thread that
// called publish (or that handled the name conflict), and its replies, the conflict retries
// and every listener call come on that thread while its run loop runs. The owner keeps a
// reference to the publisher while it is registered (the platform holds the bare pointer).
class CQuorlisPublisher : public CQuorlisService, public IQuorlisPublisherListener {
 public:
  // `port` in host byte order; a null or empty domain means the default domains.
  CQuorlisPublisher(unsigned short port, const ostrix::CStringRef& name,
                    const ostrix::CStringRef& regType, const ostrix::CStringRef& domain);
  // Ends the registration.
  ~CQuorlisPublisher() override;

  // Not owned; null tells nobody.
  void setListener(IQuorlisPublisherListener* listener);

  // Registers under the name last registered (the base name at first) with `info` as text.
  // Throws CParamException "service already published" while publishing or published, and
  // CParamException from checkTextSize for a text that is too large; the state is unchanged
  // then. A registration the platform refuses at once is not
  // reported: the publisher stays publishing until unpublish.
  void publish(const ostrix::CStringRef& info);
  // Replaces the text record of the running registration (time to live 90 s). Throws
  // CNullPointerException "Error: _dnsService is null!" without a registration,
  // CParamException for a text that is too large (both before anything changes), and
  // ostrix::CException of type 1 with the platform's code ("error: ...UpdateRecord failed")
  // when the platform refuses it (info() then holds the new text).
  void update(const ostrix::CStringRef& info);
  // Ends the registration; idle afterwards. Nobody is told.
  void unpublish();

  // The state under the lock; when it holds and `flag` is not null, *flag tells whether the
  // port is nonzero.
  bool publishing(bool* flag = nullptr) const;
  bool published(bool* flag = nullptr) const;
  // The name registered last (the base name, or a numbered one after a conflict).
  ostrix::CStringRef serviceName() const;
  unsigned short port() const noexcept { return _port; }

  // Reply handlers: state change, conflict retry, then the outside listener.
  void publishConfirmed(const CQuorlisPublisherRef& publisher) override;
  void publishFailed(const CQuorlisPublisherRef& publisher,
                     DNSServiceRegistrationReplyErrorType error) override;

  // The registration callback given to the platform; `context` is the publisher. Never throws.
  static void dns_reg_reply(DNSServiceRegistrationReplyErrorType error, void* context);

  // The text forms of a record (bytes of `info`, null counting as empty):
  // registration form, runs of at most 255 bytes separated by 0x01, ended by 0x00;
  static std::string formatInfoForPublish(const ostrix::CStringRef& info);
  // update form (DNS TXT data), each run of at most 255 bytes after its length byte.
  static std::string formatInfoForUpdate(const ostrix::CStringRef& info);
  // "<name> <n>" ("N 2" for n = 2).
  static ostrix::CStringRef makeUniqueServiceName(const ostrix::CStringRef& name, unsigned int n);
  // Throws CParamException "text record too large: N bytes, limit M" when the DNS TXT form of
  // `info` is longer than one multicast-DNS message carries
  // (kDNSServiceMaxTextRecordLength; the responder would drop it without a word).
  static void checkTextSize(const ostrix::CStringRef& info);

 private:
  // (Re)starts the registration under _serviceName; _mutex held.
  void _publish();

  const unsigned short _port;
  IQuorlisPublisherListener* _listener = nullptr;
  ostrix::CStringRef _serviceName;
  std::uint32_t _conflictCount = 1;
  bool _publishing = false;
  bool _published = false;
};

}  // namespace kavra
