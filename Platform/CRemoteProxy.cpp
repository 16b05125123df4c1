/*
 * Passes calls and the protocol to the link that a connection's proxies share, and posts the
 * connection's death when a failed call reports it.
 */
#include "Platform/CRemoteProxy.h"

#include "Platform/CClientLink.h"
#include "Platform/CConnection.h"

namespace kavra {

CRemoteProxy::CRemoteProxy(ostrix::TSharedRef<CConnection> connection, std::shared_ptr<CClientLink> link)
    : _connection(std::move(connection)), _link(std::move(link)) {}

CRemoteProxy::~CRemoteProxy() = default;

void CRemoteProxy::setProtocol(const CRemoteProtocolRef& protocol) { _link->setProtocol(protocol); }

CRemoteProtocolRef CRemoteProxy::protocol() const { return _link->protocol(); }

CRemoteValue CRemoteProxy::send(std::string_view selector, CRemoteArguments& arguments) {
  bool died = false;
  try {
    return _link->send(selector, arguments, died);
  } catch (...) {
    // Other failures, with died still false, are only rethrown.
    if (died) _connection->postDeathNotification();
    throw;
  }
}

}  // namespace kavra
