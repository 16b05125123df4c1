// Where the multicast advertiser writes its datagrams: the multicast group (CMulticastGroupSender)
// or, in tests, a double that records them.
#pragma once

#include <cstddef>

#include "Ostrix/CSharedObject.h"

namespace kavra {

class IDatagramSender : public ostrix::CSharedObject {
 public:
  // Sends `length` bytes as one datagram. Throws an ostrix::CException naming the operation,
  // the destination and the system's reason when the datagram cannot be sent.
  virtual void send(const void* bytes, std::size_t length) = 0;
  // The time-to-live value of later datagrams: 0 keeps them on this machine, 1 lets them reach
  // the local network. Throws as send does.
  virtual void setTTL(int timeToLive) = 0;

 protected:
  ~IDatagramSender() override = default;
};

using IDatagramSenderRef = ostrix::TSharedRef<IDatagramSender>;

}  // namespace kavra
