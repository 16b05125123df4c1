/*
 * Sends datagrams to one group and port fixed at construction. The constructor checks both, turns
 * multicast loop on and applies the time-to-live through setTTL, the same path later changes take.
 * send then gives the destination with each datagram, as the socket is not connected here.
 */
#include "Ostrix/CMulticastSendSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace ostrix {
namespace {

void checkTimeToLive(int timeToLive) {
  if (timeToLive != 0 && timeToLive != 1) {
    CParamException e;
    e.concatMessage("multicast time-to-live value %d: only 0 (this machine) or 1 (local network)",
                    timeToLive);
    throw e;
  }
}

}  // namespace

CMulticastSendSocket::CMulticastSendSocket(const CInetAddress& group, unsigned short port,
                                           int timeToLive)
    : CSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, endpointText(group.getIPNumber(), port)),
      _group(group),
      _port(port) {
  if (!group.isMulticast()) {
    CParamException e;
    e.concatMessage("not a multicast group: %@", group.getString());
    throw e;
  }
  // Port 0 asks for a free port when binding, but as a destination it names no receiver.
  if (port == 0) throw CParamException("multicast port 0");
  const unsigned char loop = 1;
  if (::setsockopt(getDescriptor(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
    throw CSocketException("setsockopt IP_MULTICAST_LOOP", endpointText(group.getIPNumber(), port), errno);
  setTTL(timeToLive);
}

void CMulticastSendSocket::setTTL(int timeToLive) {
  checkTimeToLive(timeToLive);
  const unsigned char ttl = static_cast<unsigned char>(timeToLive);
  if (::setsockopt(getDescriptor(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
    throw CSocketException("setsockopt IP_MULTICAST_TTL", endpointText(_group.getIPNumber(), _port),
                           errno);
  // Stored only once the system has accepted it, so after a throw getTTL still reports the earlier
  // value.
  _timeToLive = timeToLive;
}

void CMulticastSendSocket::setInterface(const CInetAddress& address) {
  in_addr local{};
  local.s_addr = address.getNetworkOrder();
  if (::setsockopt(getDescriptor(), IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0)
    throw CSocketException("setsockopt IP_MULTICAST_IF", address.getString()->getStringRef(), errno);
}

long CMulticastSendSocket::send(const CBuffer& buffer, std::size_t length, int flags) {
  // Checked first because sendto would otherwise read past the end of the buffer's memory.
  if (length > buffer.getSize()) {
    CParamException e;
    e.concatMessage("send of %zu bytes from a buffer of %zu", length, buffer.getSize());
    throw e;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(_port);
  to.sin_addr.s_addr = _group.getNetworkOrder();
  for (;;) {
    // MSG_NOSIGNAL is added to the caller's flags so that a failure comes back as an error, not as
    // SIGPIPE.
    ssize_t sent = ::sendto(getDescriptor(), buffer.getData(), length, flags | MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent >= 0) return static_cast<long>(sent);
    // Only an interrupted call is retried. A send that would block on a non-blocking socket
    // throws, unlike CMulticastRcvSocket::receive, which returns -1 then.
    if (errno != EINTR) throw CSocketException("sendto", endpointText(_group.getIPNumber(), _port), errno);
  }
}

}  // namespace ostrix
