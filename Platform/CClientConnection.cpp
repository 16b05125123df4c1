/*
 * Fronts a CClientLink, which does the I/O and keeps the dead state; the code here passes settings
 * down and posts the death notification once the link has released its locks.
 */
#include "Platform/CClientConnection.h"

#include "Platform/CClientLink.h"

namespace kavra {

CClientConnection::CClientConnection(CConnection::ChannelMaker maker, std::string description,
                                     CSendPortRef sendPort)
    : _link(std::make_shared<CClientLink>(std::move(maker), std::move(description),
                                          kDefaultTimeout, kDefaultTimeout,
                                          kDefaultMaxFrameSize)),
      _sendPort(std::move(sendPort)) {}

// The result is dropped, so a link still alive here ends without a death notification.
CClientConnection::~CClientConnection() { _link->invalidate(); }

// The link's copies are atomic, so storing them does not wait for a call in progress; a deadline
// already computed keeps the old timeout.
void CClientConnection::settingsChanged() {
  _link->requestTimeout = requestTimeout();
  _link->replyTimeout = replyTimeout();
  _link->setMaxFrameSize(maxFrameSize());
}

CRemoteProxyRef CClientConnection::rootProxy() { return connectedProxy(true); }

CRemoteProxyRef CClientConnection::rootProxyWithoutWaiting() { return connectedProxy(false); }

CRemoteProxyRef CClientConnection::connectedProxy(bool awaitHello) {
  bool died = false;
  try {
    _link->ensureConnected(died, awaitHello);
  } catch (...) {
    // Only the attempt that killed the link sets this; a later one throws with it still false and
    // posts nothing.
    if (died) postDeathNotification();
    throw;
  }
  return CRemoteProxyRef(new CRemoteProxy(CConnectionRef(this), _link));
}

void CClientConnection::invalidate() noexcept {
  if (_link->invalidate()) postDeathNotification();
}

bool CClientConnection::isValid() const noexcept { return _link->isValid(); }

std::size_t CClientConnection::heldBuffers() const noexcept { return _link->heldBuffers(); }

std::string CClientConnection::description() const { return "client of " + _link->description; }

}  // namespace kavra
