/*
 * Publishes one service through an Avahi entry group and turns the group's state changes into
 * registration replies. connected() makes, fills and commits the group, and groupChanged() hears
 * the outcome later. disconnected() frees the group but leaves _request, from which the next
 * connected() builds a new one. _confirmed and _over outlive the single group: success is told
 * once, and after a reported error connected() makes no further group.
 */
#include "Platform/CAvahiRegistration.h"

#include <avahi-common/error.h>

#include <utility>

#include "Platform/CAvahiForms.h"
#include "Platform/CAvahiSession.h"

namespace kavra {

// _type and _domain are taken from the member _request, as the parameter has been moved from by
// then; this needs _request to be declared before them.
CAvahiRegistration::CAvahiRegistration(std::shared_ptr<CAvahiSession> session,
                                       IDNSServiceReplies& replies,
                                       DNSServiceRegistrationRequest request)
    : CAvahiActivity(std::move(session), replies), _request(std::move(request)),
      _type(CAvahiForms::withoutDot(_request.type)),
      _domain(CAvahiForms::withoutDot(_request.domain)) {}

CAvahiRegistration::~CAvahiRegistration() { disconnected(); }

void CAvahiRegistration::connected(AvahiClient* client) {
  if (_over) return;
  _group = _session->makeObject(
      [this](AvahiClient* c) {
        return avahi_entry_group_new(c, &CAvahiRegistration::groupChanged, this);
      });
  if (!_group) return failed(client, _session->lastError());
  CAvahiForms::StringList text(_request.text);
  int error = avahi_entry_group_add_service_strlst(
      _group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), _request.name.c_str(),
      _type.c_str(), CAvahiForms::orNull(_domain), nullptr, _request.port, text.get());
  // The service is published only by the commit, and AVAHI_OK here means no more than that the
  // request was taken; success is told from groupChanged().
  if (error == AVAHI_OK) error = avahi_entry_group_commit(_group);
  if (error != AVAHI_OK) failed(client, error);
}

// Only a call the daemon left unanswered is tried again (CAvahiRetry): it made the first group
// after all, and frees it with the client. Every other refusal stands.
void CAvahiRegistration::failed(AvahiClient* client, int avahiError) {
  if (!_retry.failed(avahiError, "the registration of " + _request.name,
                     [this, client] { connected(client); }))
    return finish(CAvahiForms::errorOf(avahiError));
  // connected() overwrites _group without looking, so a group that was made but not completed must
  // go before the retry.
  freeGroup();
}

void CAvahiRegistration::disconnected() {
  // The waiting retry holds the client's pointer and must not run once that client is gone.
  _retry.cancel();
  freeGroup();
}

void CAvahiRegistration::freeGroup() {
  if (!_group) return;
  // The client is asked of the group, so this has to come before the group is freed.
  _session->objectFreed(avahi_entry_group_get_client(_group));
  avahi_entry_group_free(std::exchange(_group, nullptr));
}

DNSServiceRegistrationReplyErrorType CAvahiRegistration::updateText(const DNSTextStrings& text,
                                                                    uint32_t) {
  if (_over) return kDNSServiceDiscoveryBadStateErr;
  // Stored before anything can fail, so that a group made later carries the newest text.
  _request.text = text;
  if (!_group) return kDNSServiceDiscoveryNoError;  // made with this text when the daemon is back
  CAvahiForms::StringList list(text);
  return CAvahiForms::errorOf(avahi_entry_group_update_service_txt_strlst(
      _group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), _request.name.c_str(),
      _type.c_str(), CAvahiForms::orNull(_domain), list.get()));
}

void CAvahiRegistration::groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state,
                                      void* userdata) {
  auto* self = static_cast<CAvahiRegistration*>(userdata);
  if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
    self->_retry.succeeded();
    // Each group made after a restart is established anew; only the first time is told.
    if (!std::exchange(self->_confirmed, true))
      self->_replies.registrationReply(kDNSServiceDiscoveryNoError);
  } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    self->finish(kDNSServiceDiscoveryNameConflict);
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    self->finish(CAvahiForms::errorOf(avahi_client_errno(avahi_entry_group_get_client(group))));
  }
}

// The registration is over; its group stays until the reference goes (not freed inside Avahi's
// callback).
void CAvahiRegistration::finish(DNSServiceRegistrationReplyErrorType error) {
  if (std::exchange(_over, true)) return;
  // An error that maps to "no error" would read as a success, so it is told as unknown.
  _replies.registrationReply(error == kDNSServiceDiscoveryNoError ? kDNSServiceDiscoveryUnknownErr
                                                                   : error);
}

}  // namespace kavra
