/*
 * Wraps one system socket descriptor for the classes derived from it and turns failed system calls
 * into CSocketException. The constructor opens the descriptor, the mode and port methods work
 * through it, and the destructor closes it. Independently of any socket, the code also picks the
 * machine's own IPv4 address from the interface list.
 */
#include "Ostrix/CSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Ostrix/CInetAddress.h"

namespace ostrix {
namespace {

std::string socketMessage(const char* operation, const std::string& address, int error) {
  std::string text(operation);
  if (!address.empty()) text += " " + address;
  return text + ": " + std::system_category().message(error);
}

}  // namespace

CSocketException::CSocketException(const char* operation, const std::string& address, int error)
    : CUnknownException(socketMessage(operation, address, error).c_str()), _error(error) {}

CSocket::CSocket(int domain, int type, int protocol, const std::string& address)
    : _fd(::socket(domain, type | SOCK_CLOEXEC, protocol)) {
  if (_fd < 0) throw CSocketException("socket", address, errno);
}

CSocket::~CSocket() {
  if (_fd >= 0) ::close(_fd);
}

std::string CSocket::endpointText(uint32_t ipNumber, unsigned short port) {
  return CInetAddress::ipNumberToString(ipNumber)->getStringRef() + ":" + std::to_string(port);
}

void CSocket::setNonBlocking(bool nonBlocking) {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and just
  // O_NONBLOCK is changed.
  int flags = ::fcntl(_fd, F_GETFL);
  if (flags < 0) throw CSocketException("fcntl F_GETFL", "", errno);
  flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(_fd, F_SETFL, flags) != 0) throw CSocketException("fcntl F_SETFL", "", errno);
}

bool CSocket::isNonBlocking() const {
  int flags = ::fcntl(_fd, F_GETFL);
  if (flags < 0) throw CSocketException("fcntl F_GETFL", "", errno);
  return (flags & O_NONBLOCK) != 0;
}

unsigned short CSocket::getLocalPort() const {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw CSocketException("getsockname", "", errno);
  // The port is stored in network byte order: 1334 is the bytes 05 36, which a little-endian
  // machine would read as 13829 without ntohs.
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

uint32_t CSocket::getOurIPAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw CSocketException("getifaddrs", "", errno);
  uint32_t best = 0, linkLocal = 0;
  for (ifaddrs* i = list; i && !best; i = i->ifa_next) {
    // An interface without an address is listed with a null ifa_addr.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const unsigned flags = i->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    uint32_t number = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    if ((number >> 16) == 0xA9FE) {  // 169.254/16
      if (!linkLocal) linkLocal = number;
    } else if (number != 0 && !CInetAddress(number).isLoopback()) {
      best = number;
    }
  }
  ::freeifaddrs(list);
  if (best) return best;
  if (linkLocal) return linkLocal;
  // INADDR_LOOPBACK is already in host order, like the numbers above after ntohl.
  return INADDR_LOOPBACK;
}

}  // namespace ostrix
