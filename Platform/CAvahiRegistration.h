// A registration on avahi-daemon: one entry group, made again under the same name (with the
// latest text) after a daemon restart, or a little later when the daemon did not answer in time.
#pragma once

#include <avahi-client/publish.h>

#include "Platform/CAvahiActivity.h"
#include "Platform/CAvahiRetry.h"

namespace kavra {

class CAvahiRegistration final : public CAvahiActivity {
 public:
  CAvahiRegistration(std::shared_ptr<CAvahiSession> session, IDNSServiceReplies& replies,
                     DNSServiceRegistrationRequest request);
  ~CAvahiRegistration() override;

  void connected(AvahiClient* client) override;
  void disconnected() override;
  // Avahi keeps its own times to live for the record; the text is kept for re-registration.
  DNSServiceRegistrationReplyErrorType updateText(const DNSTextStrings& text, uint32_t) override;

 private:
  static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata);
  void failed(AvahiClient* client, int avahiError);
  void freeGroup();
  void finish(DNSServiceRegistrationReplyErrorType error);

  DNSServiceRegistrationRequest _request;
  const std::string _type, _domain;  // Avahi's forms
  AvahiEntryGroup* _group = nullptr;
  CAvahiRetry _retry;  // of a registration the daemon left unanswered
  bool _confirmed = false;  // the one success reply was sent
  bool _over = false;       // a conflict or failure was reported: nothing more
};

}  // namespace kavra
