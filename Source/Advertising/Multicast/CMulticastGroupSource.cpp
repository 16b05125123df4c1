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
  const std::size_t room = std::min(length, buffer.getSize());
  bool truncated = false;
  const long got = _socket->receive(buffer, room, 0, nullptr, nullptr, &truncated);
  if (got < 0) return kNothingWaiting;
  return truncated ? kTruncated : got;
}

}  // namespace kavra
