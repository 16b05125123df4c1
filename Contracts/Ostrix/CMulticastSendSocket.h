// A UDP socket that sends datagrams to one IPv4 multicast group and port.
#pragma once

#include <atomic>
#include <cstddef>

#include "Ostrix/CBuffer.h"
#include "Ostrix/CInetAddress.h"
#include "Ostrix/CSocket.h"
#include "Ostrix/KavraExport.h"

namespace ostrix {

class CMulticastSendSocket;
using CMulticastSendSocketRef = TSharedRef<CMulticastSendSocket>;

// Time-to-live value 0 keeps datagrams on this machine (IP multicast TTL 0: only receivers of
// this machine hear them); 1 lets them reach the local network link (IP multicast TTL 1: never
// past a router). Multicast loop is on, so receivers of this machine hear every datagram.
// Datagrams leave through the interface of the system's route for the group unless
// setInterface chooses one.
class KAVRA_EXPORT CMulticastSendSocket : public CSocket {
 public:
  // Throws CParamException when `group` is not a multicast address, `port` is 0 or
  // `timeToLive` is neither 0 nor 1; CSocketException when the system refuses the socket.
  CMulticastSendSocket(const CInetAddress& group, unsigned short port, int timeToLive);

  // Changes the time-to-live value for the datagrams sent from now on (0 or 1, as above).
  // Throws CParamException or CSocketException.
  void setTTL(int timeToLive);
  // The time-to-live value in force (0 or 1).
  int getTTL() const noexcept { return _timeToLive; }

  // Sends datagrams through the interface that has `address` (IP_MULTICAST_IF). Throws
  // CSocketException, e.g. when no interface has that address.
  void setInterface(const CInetAddress& address);

  // Where datagrams go.
  const CInetAddress& getGroup() const noexcept { return _group; }
  unsigned short getPort() const noexcept { return _port; }

  // Sends the first `length` bytes of `buffer` as one datagram to the group and port, with
  // `flags` for sendto(2). Returns the number of bytes sent. Throws CParamException when
  // `length` exceeds the buffer, CSocketException when the system does not send it (for
  // example "sendto 226.45.45.45:1334: Network is unreachable" without a route for the group).
  long send(const CBuffer& buffer, std::size_t length, int flags = 0);

 private:
  CInetAddress _group;
  unsigned short _port;
  std::atomic<int> _timeToLive{0};
};

}  // namespace ostrix
