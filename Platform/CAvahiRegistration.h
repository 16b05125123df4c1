// A registration on avahi-daemon: one entry group, made again under the same name (with the
// latest text) after a daemon restart, or a little later when the daemon did not answer in time.
#pragma once

#include <avahi-client/publish.h>

#include "Platform/CAvahiActivity.h"
#include "Platform/CRunLoopTimer.h"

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
  void finish(DNSServiceRegistrationReplyErrorType error);

  // A daemon busy with a burst of registrations can take longer than the bus's reply timeout;
  // such a registration is made again, after 1, 2, 4, 8 and 16 s, before it is given up.
  static constexpr int kAttempts = 6;

  DNSServiceRegistrationRequest _request;
  const std::string _type, _domain;  // Avahi's forms
  AvahiEntryGroup* _group = nullptr;
  CRunLoopTimerRef _again;  // the next attempt, while one is due
  int _attempt = 0;
  bool _confirmed = false;  // the one success reply was sent
  bool _over = false;       // a conflict or failure was reported: nothing more
};

}  // namespace kavra
