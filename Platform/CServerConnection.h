// The server role of a remote-object connection: listens on a receive port and takes each
// client as a child connection, on the run loop of the thread that made it.
#pragma once

#include <memory>

#include "Platform/CConnection.h"

namespace kavra {

class CServerListener;

// Dropping the last handle closes the listener and every child (on the loop's thread).
class CServerConnection final : public CConnection {
 public:
  static CConnectionRef New(const CReceivePortRef& receivePort, CRunLoopRef runLoop);
  ~CServerConnection() override;

  void setRootObject(IRemoteObject* rootObject) override;
  IRemoteObject* rootObject() const noexcept override;
  void setDelegate(IConnectionDelegate* delegate) override;
  bool registerName(const std::string& name) override;
  void invalidate() noexcept override;
  bool isValid() const noexcept override;
  CReceivePortRef receivePort() const noexcept override;
  void setConnectionLimits(std::size_t maxChildren, unsigned keepaliveSeconds,
                           std::function<void(const std::string& line)> report) override;
  void setReplyBudget(std::size_t bytes) override;
  void shareReplyBudget(const CConnection& server) override;
  std::size_t heldReplyBytes() const noexcept override;
  std::vector<CConnectionRef> children() const override;
  std::string description() const override;
  void acceptStream(std::unique_ptr<IAsyncByteStream> stream, std::string peer) override;

 protected:
  void settingsChanged() override;

 private:
  explicit CServerConnection(std::shared_ptr<CServerListener> listener);
  const std::shared_ptr<CServerListener> _listener;
};

}  // namespace kavra
