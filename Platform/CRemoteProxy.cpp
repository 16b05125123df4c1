#include "Platform/CRemoteProxy.h"

#include "Platform/CClientLink.h"
#include "Platform/CConnection.h"

namespace kavra {

CRemoteProxy::CRemoteProxy(ostrix::TSharedRef<CConnection> connection, std::shared_ptr<CClientLink> link)
    : _connection(std::move(connection)), _link(std::move(link)) {}

CRemoteProxy::~CRemoteProxy() = default;

void CRemoteProxy::setProtocol(const CRemoteProtocolRef& protocol) { _link->setProtocol(protocol); }

CRemoteProtocolRef CRemoteProxy::protocol() const { return _link->protocol(); }

// Runs one operation of the link; a death it caused is posted before its exception goes on.
template <class Operation>
auto CRemoteProxy::reporting(Operation operation) {
  bool died = false;
  try {
    return operation(died);
  } catch (...) {
    if (died) _connection->postDeathNotification();
    throw;
  }
}

CRemoteValue CRemoteProxy::send(std::string_view selector, CRemoteArguments& arguments) {
  return reporting([&](bool& died) { return _link->send(selector, arguments, died); });
}

std::uint32_t CRemoteProxy::post(std::string_view selector, const CRemoteArguments& arguments,
                                 bool more) {
  return reporting([&](bool& died) { return _link->post(selector, arguments, died, more); });
}

CRemoteValue CRemoteProxy::receive(std::uint32_t callID, CRemoteArguments& arguments) {
  return reporting([&](bool& died) { return _link->receive(callID, arguments, died); });
}

}  // namespace kavra
