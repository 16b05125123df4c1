// The multicast receiver's datagram source on the base library's multicast receive socket:
// joined to the group, non-blocking, with a receive buffer sized for one reading pass.
#pragma once

#include <cstddef>

#include "Advertising/Multicast/IDatagramSource.h"
#include "Ostrix/CMulticastRcvSocket.h"

namespace kavra {

class CMulticastGroupSource final : public IDatagramSource {
 public:
  // A socket on `port` (shared with the other receivers of this machine) that joins `group`
  // (IPv4, most significant byte first) on every multicast interface, reads without blocking
  // and asks for a receive buffer of `bufferBytes` (see receiveBufferSize). Throws the socket's
  // exceptions.
  CMulticastGroupSource(unsigned int group, unsigned short port, std::size_t bufferBytes);

  long receive(ostrix::CBuffer& buffer, std::size_t length) override;

  // The receive buffer the system granted, in the bytes it charges datagrams (on Linux twice
  // the request, unless net.core.rmem_max caps a process without CAP_NET_ADMIN).
  int receiveBufferSize() const noexcept { return _receiveBufferSize; }

 private:
  ostrix::CMulticastRcvSocketRef _socket;
  int _receiveBufferSize = 0;
};

}  // namespace kavra
