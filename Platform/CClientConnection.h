// The client role of a remote-object connection: calls made and answered on the caller's
// thread through a client link, shared with the root proxies it hands out.
#pragma once

#include <memory>

#include "Platform/CConnection.h"

namespace kavra {

class CClientLink;

// Dropping the last handle (of the connection and its proxies) closes the link.
class CClientConnection final : public CConnection {
 public:
  CClientConnection(CConnection::ChannelMaker maker, std::string description,
                    CSendPortRef sendPort);
  ~CClientConnection() override;

  CRemoteProxyRef rootProxy() override;
  CRemoteProxyRef rootProxyWithoutWaiting() override;
  void invalidate() noexcept override;
  bool isValid() const noexcept override;
  CSendPortRef sendPort() const noexcept override { return _sendPort; }
  std::string description() const override;
  // Any thread: the bytes its buffers hold (see CClientLink::heldBuffers).
  std::size_t heldBuffers() const noexcept;

 protected:
  void settingsChanged() override;

 private:
  CRemoteProxyRef connectedProxy(bool awaitHello);

  const std::shared_ptr<CClientLink> _link;
  const CSendPortRef _sendPort;
};

}  // namespace kavra
