// A UDP socket on one port that receives the datagrams of the IPv4 multicast groups it joins.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "Ostrix/CBuffer.h"
#include "Ostrix/CInetAddress.h"
#include "Ostrix/CSocket.h"
#include "Ostrix/KavraExport.h"

namespace ostrix {

class CMulticastRcvSocket;
using CMulticastRcvSocketRef = TSharedRef<CMulticastRcvSocket>;

// Bound to the port on every local address. Several receivers of one machine may share the
// port (all of them with SO_REUSEADDR, as these sockets are); each of them hears every
// multicast datagram of the groups it has joined itself, and none of the groups that only
// other sockets joined. Datagrams sent to the port by unicast arrive too.
class KAVRA_EXPORT CMulticastRcvSocket : public CSocket {
 public:
  // Port 0 takes a free port (see getLocalPort). Throws CSocketException, e.g.
  // "bind 0.0.0.0:1334: Address already in use" when a socket without port sharing holds it.
  explicit CMulticastRcvSocket(unsigned short port);

  // Joins `group` on every interface that is up and can multicast (as listed when called;
  // interfaces that appear later are not joined); where there is none, on the interface of the
  // system's route for the group. Returns the number of interfaces joined. An interface that
  // refuses is skipped; throws CSocketException naming the group, the interface and the reason
  // when none accepts, and CParamException when `group` is not a multicast address.
  int joinGroup(const CInetAddress& group);
  // Leaves `group` on every interface that joinGroup joined. Unknown groups are ignored.
  void leaveGroup(const CInetAddress& group);

  // Reads one datagram into `buffer`, at most `length` bytes of it (the rest of a longer
  // datagram is lost). Returns the number of bytes read; below 1 when nothing is waiting on a
  // non-blocking socket (a datagram without bytes gives 0 too). `sender`, when given, receives
  // the sender's address and `senderPort` its port; `truncated`, when given, whether the
  // datagram was longer than `length` (asked of the system with MSG_TRUNC). Throws
  // CParamException when `length` exceeds the buffer, CSocketException for any other failure.
  long receive(CBuffer& buffer, std::size_t length, int flags = 0, CInetAddress* sender = nullptr,
               unsigned short* senderPort = nullptr, bool* truncated = nullptr);

  // Asks for a receive buffer of `bytes`: SO_RCVBUFFORCE where this process may exceed the
  // system's limit (CAP_NET_ADMIN), else SO_RCVBUF (capped at net.core.rmem_max). Returns the
  // size obtained as the system reports it, which on Linux includes its bookkeeping (usually
  // twice the request). Throws CParamException for a size below 1, CSocketException.
  int setReceiveBufferSize(int bytes);
  // The receive buffer size as the system reports it. Throws CSocketException.
  int getReceiveBufferSize() const;

 private:
  unsigned short _port;
  std::mutex _mutex;  // guards _joined
  std::vector<std::pair<CInetAddress, int>> _joined;  // group, interface index
};

}  // namespace ostrix
