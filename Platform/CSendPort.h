// A send port: where a client connection goes (a local name, a TCP host and port, or an IPv4 or
// IPv6 socket address).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Ostrix/CSharedObject.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

class CSendPort;
using CSendPortRef = ostrix::TSharedRef<CSendPort>;

// Made by the New... factories and handed to CConnection::NewClient, which takes it over. Also
// names the peer of a server's child connection (CConnection::sendPort()); invalidating that
// one closes the child. Any thread.
class KAVRA_EXPORT CSendPort : public ostrix::CSharedObject {
 public:
  enum class EKind { kLocalName, kTCPHost, kSocketAddress, kPeer };

  // The server registered under `name` in this machine's local name space (an abstract Unix
  // stream socket). Looking up connects at once, so the result is null when no server holds
  // the name now. Throws CPlatformException kInvalidSendPortException for a name that is empty,
  // too long (kMaxLocalNameLength bytes) or holds a NUL, or when the system refuses otherwise.
  // The user that the server runs as is recorded (localPeerUser()): check it before sending
  // anything that only that server may see; a later connect through the port must reach a
  // server of the same user.
  static CSendPortRef NewForLocalName(const std::string& name);
  static constexpr std::size_t kMaxLocalNameLength = 96;

  // A TCP host name (or numeric address) and port, resolved now (IPv4 and IPv6 addresses;
  // the connection tries them in order). Throws CPlatformException kInvalidSendPortException
  // when the name cannot be resolved, naming the host and the resolver's reason.
  static CSendPortRef NewForTCPHost(const std::string& host, std::uint16_t port);

  // A dotted IPv4 address as inet_aton reads it ("10.0.0.5", also "127.1"); null when `text`
  // is not one.
  static CSendPortRef NewForIPv4(const std::string& text, std::uint16_t port);
  // An IPv4 address, most significant byte first in the integer's value (0x7F000001).
  static CSendPortRef NewForIPv4(std::uint32_t address, std::uint16_t port);
  // An IPv6 address as inet_pton reads it ("fe80::203:93ff:fe12:3456"), with its scope id
  // (the interface index a link-local address needs); null when `text` is not one.
  static CSendPortRef NewForIPv6(const std::string& text, std::uint16_t port,
                                 std::uint32_t scopeID);
  // A socket address in the system's own layout (struct sockaddr_in of 16 bytes with family
  // AF_INET, or struct sockaddr_in6 of 28 bytes with family AF_INET6, port in network byte
  // order). Throws CPlatformException kInvalidSendPortException for any other family or size.
  static CSendPortRef NewForSocketAddress(const void* address, std::size_t length);

  EKind kind() const noexcept { return _kind; }
  // Local name: the user id of the process that holds the name (as the kernel tells it for the
  // connected socket); -1 for other ports.
  long long localPeerUser() const noexcept;
  // "local name 'x'", "tcp host 'h' port 5000", "tcp 10.0.0.5:7000", "tcp [::1]:7000".
  const std::string& description() const noexcept { return _description; }

  // A send port is valid until invalidated; a connection does not use an invalid one.
  // Invalidating the send port of a child connection closes that connection. Any thread.
  void invalidate();
  bool isValid() const noexcept;

  ~CSendPort() override;

  struct Target;  // the addresses or the looked-up socket (platform layer only)
  Target& target() const noexcept { return *_target; }
  // For the server side: the peer of an accepted socket; `onInvalidate` closes the child.
  static CSendPortRef NewPeer(std::string description, std::function<void()> onInvalidate);

 private:
  CSendPort(EKind kind, std::string description, std::unique_ptr<Target> target);

  const EKind _kind;
  const std::string _description;
  std::unique_ptr<Target> _target;
  mutable std::mutex _mutex;
  bool _valid = true;
  std::function<void()> _onInvalidate;
};

}  // namespace kavra
