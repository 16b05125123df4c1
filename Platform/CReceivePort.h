// A receive port: where a server connection listens (a TCP port on IPv4 or on IPv6, or a
// socket to be registered under a name in this machine's local name space).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "Ostrix/CSharedObject.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

class CReceivePort;
using CReceivePortRef = ostrix::TSharedRef<CReceivePort>;

// Made by the New... factories and handed to CConnection::NewServer. The port holds its socket
// until it is invalidated or its last handle goes; the connection made on it stops listening
// when it is invalidated. A TCP port or a local name is free again once both are gone (or the
// process has ended). Any thread.
class KAVRA_EXPORT CReceivePort : public ostrix::CSharedObject {
 public:
  enum class EKind { kTCPv4, kTCPv6, kLocal };

  // Listens on every IPv4 address at `port` (0: the system chooses; read it with port()).
  // Throws CPlatformException kInvalidReceivePortException naming the address and the system's
  // reason, e.g. when the port is in use.
  static CReceivePortRef NewTCPv4(std::uint16_t port);
  // The same on every IPv6 address, IPv6 only (so that an IPv4 port of the same number can be
  // opened beside it).
  static CReceivePortRef NewTCPv6(std::uint16_t port);
  // A local stream socket with no name yet; CConnection::registerName gives it one.
  static CReceivePortRef NewLocal();

  EKind kind() const noexcept { return _kind; }
  // The TCP port listened on (the chosen one when 0 was asked); 0 for a local port.
  std::uint16_t port() const noexcept { return _port; }
  // The registered name of a local port; empty before registration and for TCP ports.
  std::string name() const;
  // "tcp 0.0.0.0:5000", "tcp [::]:5000", "local name 'x'".
  std::string description() const;

  // Closes the socket; the connection made on it is invalidated with it. Any thread;
  // idempotent.
  void invalidate() noexcept;
  bool isValid() const noexcept;

  // The socket, or -1 once invalidated (platform layer only).
  int fileDescriptor() const noexcept;
  // Binds and listens a local port under `name`; false when the name is taken (platform
  // layer only: use CConnection::registerName). Throws CPlatformException for a bad name.
  bool bindLocalName(const std::string& name);
  // Platform layer: the connection using the port asks to be told of invalidate() (it then
  // stops listening and calls closeSocket() itself); null detaches it.
  void setInvalidationHandler(std::function<void()> handler);
  void closeSocket() noexcept;

  ~CReceivePort() override;

 private:
  CReceivePort(EKind kind, int fd, std::uint16_t port);

  const EKind _kind;
  mutable std::mutex _mutex;
  int _fd;
  std::uint16_t _port;
  std::string _name;
  std::function<void()> _onInvalidate;
};

}  // namespace kavra
