// The multicast advertiser's datagram sender on the base library's multicast send socket.
#pragma once

#include "Advertising/Multicast/IDatagramSender.h"
#include "Ostrix/CMulticastSendSocket.h"

namespace kavra {

class CMulticastGroupSender final : public IDatagramSender {
 public:
  // A socket that sends to `group` (IPv4, most significant byte first) and `port` with the
  // time-to-live value `timeToLive` (0 or 1). Throws the socket's exceptions.
  CMulticastGroupSender(unsigned int group, unsigned short port, int timeToLive);

  // Throws ostrix::CSocketException naming the group and the system's reason.
  void send(const void* bytes, std::size_t length) override;
  void setTTL(int timeToLive) override { _socket->setTTL(timeToLive); }

 private:
  ostrix::CMulticastSendSocketRef _socket;
};

}  // namespace kavra
