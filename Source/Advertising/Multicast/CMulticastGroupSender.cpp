// The multicast advertiser's datagram sender on the base library's multicast send socket.
#include "Advertising/Multicast/CMulticastGroupSender.h"

#include "Ostrix/CBuffer.h"

namespace kavra {

CMulticastGroupSender::CMulticastGroupSender(unsigned int group, unsigned short port,
                                             int timeToLive)
    : _socket(new ostrix::CMulticastSendSocket(ostrix::CInetAddress(group), port, timeToLive)) {}

void CMulticastGroupSender::send(const void* bytes, std::size_t length) {
  const ostrix::CBuffer buffer(bytes, length);
  _socket->send(buffer, length);
}

}  // namespace kavra
