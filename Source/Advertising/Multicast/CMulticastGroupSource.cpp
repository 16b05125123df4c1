// The multicast receiver's datagram source on the base library's multicast receive socket.
#include "Advertising/Multicast/CMulticastGroupSource.h"

#include <algorithm>
#include <climits>

namespace kavra {

CMulticastGroupSource::CMulticastGroupSource(unsigned int group, unsigned short port,
                                             std::size_t bufferBytes)
    : _socket(new ostrix::CMulticastRcvSocket(port)) {
  // The buffer first, so that it is in place before the first datagram of the group arrives.
  const std::size_t request = std::clamp<std::size_t>(bufferBytes, 1, INT_MAX / 2);
  _receiveBufferSize = _socket->setReceiveBufferSize(static_cast<int>(request));
  _socket->setNonBlocking(true);
  _socket->joinGroup(ostrix::CInetAddress(group));
}

long CMulticastGroupSource::receive(ostrix::CBuffer& buffer, std::size_t length) {
  return _socket->receive(buffer, std::min(length, buffer.getSize()));
}

}  // namespace kavra
