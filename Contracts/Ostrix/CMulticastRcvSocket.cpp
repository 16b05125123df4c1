/*
 * Opens and binds a UDP socket, joins it to multicast groups interface by interface, and reads
 * datagrams from it. joinGroup records each accepted pair of group and interface in _joined, and
 * leaveGroup walks that list to undo those memberships; both hold _mutex, which keeps the list and
 * the system's memberships in step. receive does not take the mutex, so a read that blocks does
 * not hold up a join or leave on another thread.
 */
#include "Ostrix/CMulticastRcvSocket.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace ostrix {
namespace {

struct Interface {
  int index;
  std::string name;
};

// Interfaces that are up and can multicast and have an IPv4 address, each once.
std::vector<Interface> multicastInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw CSocketException("getifaddrs", "", errno);
  std::vector<Interface> result;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs lists an entry per address, and ifa_addr can be null for an interface without
    // one.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    int index = static_cast<int>(::if_nametoindex(i->ifa_name));
    // if_nametoindex gives 0 when the interface has gone since the listing; 0 must not get
    // through, as joinGroup uses it to mean the route's choice.
    if (index == 0) continue;
    // An interface with two IPv4 addresses is listed twice, but a membership belongs to the
    // interface, so one entry is enough.
    bool seen = std::any_of(result.begin(), result.end(),
                            [&](const Interface& x) { return x.index == index; });
    if (!seen) result.push_back({index, i->ifa_name});
  }
  ::freeifaddrs(list);
  return result;
}

ip_mreqn membership(const CInetAddress& group, int interfaceIndex) {
  ip_mreqn request{};
  request.imr_multiaddr.s_addr = group.getNetworkOrder();
  request.imr_address.s_addr = htonl(INADDR_ANY);
  // A nonzero index selects the interface and the address is ignored; with index 0 and INADDR_ANY
  // the system picks the interface by its route.
  request.imr_ifindex = interfaceIndex;
  return request;
}

void requireMulticast(const CInetAddress& group) {
  if (!group.isMulticast()) {
    CParamException e;
    e.concatMessage("not a multicast group: %@", group.getString());
    throw e;
  }
}

}  // namespace

CMulticastRcvSocket::CMulticastRcvSocket(unsigned short port)
    : CSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, endpointText(INADDR_ANY, port)), _port(port) {
  const std::string where = endpointText(INADDR_ANY, port);
  const int on = 1, off = 0;
  // SO_REUSEADDR lets every receiver of the machine bind the port and hear every datagram of
  // its groups. Not SO_REUSEPORT: for datagrams from other hosts, Linux then hands a group's
  // datagrams to one socket of the port, whichever group that socket joined.
  if (::setsockopt(getDescriptor(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    throw CSocketException("setsockopt SO_REUSEADDR", where, errno);
  // Only the groups this socket joins, not every group some socket of this machine joined.
  if (::setsockopt(getDescriptor(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0)
    throw CSocketException("setsockopt IP_MULTICAST_ALL", where, errno);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(getDescriptor(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    throw CSocketException("bind", where, errno);
  // For port 0 the system has chosen the port during bind; _port must hold the real one for later
  // error texts.
  if (port == 0) _port = getLocalPort();
}

int CMulticastRcvSocket::joinGroup(const CInetAddress& group) {
  requireMulticast(group);
  std::vector<Interface> interfaces = multicastInterfaces();
  if (interfaces.empty()) interfaces.push_back({0, "the interface of its route"});
  std::lock_guard lock(_mutex);
  int joined = 0, firstError = 0;
  std::string firstRefusal;
  for (const Interface& i : interfaces) {
    ip_mreqn request = membership(group, i.index);
    // errno is saved at once, before later calls can overwrite it.
    int error = ::setsockopt(getDescriptor(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0
                    ? 0
                    : errno;
    // Repeating a join is harmless: it counts as joined and adds no second entry, so calling again
    // also picks up interfaces that have come up since.
    if (error == 0 || error == EADDRINUSE) {  // EADDRINUSE: joined there already
      ++joined;
      std::pair<CInetAddress, int> entry{group, i.index};
      if (std::find(_joined.begin(), _joined.end(), entry) == _joined.end()) _joined.push_back(entry);
    } else if (firstError == 0) {
      // Only the first refusal is kept, and it is reported only if no interface accepts.
      firstError = error;
      firstRefusal = i.name;
    }
  }
  if (joined == 0)
    throw CSocketException("join", group.getString()->getStringRef() + " on " + firstRefusal, firstError);
  return joined;
}

void CMulticastRcvSocket::leaveGroup(const CInetAddress& group) {
  std::lock_guard lock(_mutex);
  for (auto i = _joined.begin(); i != _joined.end();) {
    if (i->first == group) {
      ip_mreqn request = membership(group, i->second);
      ::setsockopt(getDescriptor(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
      // The entry goes whatever setsockopt returned, so a membership that vanished with its
      // interface does not stay listed. erase returns the next element, which keeps the loop
      // valid.
      i = _joined.erase(i);
    } else {
      ++i;
    }
  }
}

long CMulticastRcvSocket::receive(CBuffer& buffer, std::size_t length, int flags,
                                  CInetAddress* sender, unsigned short* senderPort,
                                  bool* truncated) {
  if (truncated) flags |= MSG_TRUNC;
  if (length > buffer.getSize()) {
    CParamException e;
    e.concatMessage("receive of %zu bytes into a buffer of %zu", length, buffer.getSize());
    throw e;
  }
  sockaddr_in from{};
  for (;;) {
    // recvfrom overwrites fromSize, so each retry sets it afresh.
    socklen_t fromSize = sizeof from;
    ssize_t got = ::recvfrom(getDescriptor(), buffer.getData(), length, flags,
                             reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (got >= 0) {
      if (sender) *sender = CInetAddress(ntohl(from.sin_addr.s_addr));
      if (senderPort) *senderPort = ntohs(from.sin_port);
      // With length 100 and a datagram of 150 bytes, got is 150: truncated becomes true and the
      // result is 100.
      if (truncated) *truncated = static_cast<std::size_t>(got) > length;
      // With MSG_TRUNC the system reports a longer datagram's full size; only `length` was read.
      return static_cast<long>(std::min(static_cast<std::size_t>(got), length));
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    // A signal that interrupts the wait is no failure; the loop reads again.
    if (errno != EINTR) throw CSocketException("recvfrom", endpointText(INADDR_ANY, _port), errno);
  }
}

int CMulticastRcvSocket::setReceiveBufferSize(int bytes) {
  if (bytes < 1) {
    CParamException e;
    e.concatMessage("receive buffer of %d bytes", bytes);
    throw e;
  }
  if (::setsockopt(getDescriptor(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    // EPERM means the process lacks the privilege, and the capped request follows; other errors
    // are final.
    if (errno != EPERM)
      throw CSocketException("setsockopt SO_RCVBUFFORCE", endpointText(INADDR_ANY, _port), errno);
    if (::setsockopt(getDescriptor(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
      throw CSocketException("setsockopt SO_RCVBUF", endpointText(INADDR_ANY, _port), errno);
  }
  return getReceiveBufferSize();
}

int CMulticastRcvSocket::getReceiveBufferSize() const {
  int size = 0;
  socklen_t length = sizeof size;
  if (::getsockopt(getDescriptor(), SOL_SOCKET, SO_RCVBUF, &size, &length) != 0)
    throw CSocketException("getsockopt SO_RCVBUF", endpointText(INADDR_ANY, _port), errno);
  return size;
}

}  // namespace ostrix
