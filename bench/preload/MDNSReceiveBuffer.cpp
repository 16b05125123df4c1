// Preloaded into avahi-daemon by the benchmarks (never into kavra): gives each UDP socket that
// binds port 5353 the receive buffer named by KAVRA_BENCH_MDNS_RCVBUF (bytes). avahi-daemon sets
// no buffer size of its own, so its mDNS sockets get net.core.rmem_default, which a test host
// cannot change for its own network namespace alone; this shows what a larger default would do.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace {

using BindFunction = int (*)(int, const sockaddr*, socklen_t);

bool isMDNSPort(const sockaddr* address) {
  if (address->sa_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port) == 5353;
  if (address->sa_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port) == 5353;
  return false;
}

}  // namespace

extern "C" int bind(int fd, const sockaddr* address, socklen_t length) {
  static const auto next = reinterpret_cast<BindFunction>(dlsym(RTLD_NEXT, "bind"));
  const char* wanted = std::getenv("KAVRA_BENCH_MDNS_RCVBUF");
  int type = 0;
  socklen_t size = sizeof type;
  if (wanted && address && isMDNSPort(address) &&
      getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_DGRAM) {
    const int bytes = std::atoi(wanted);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  return next(fd, address, length);
}
