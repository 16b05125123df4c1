// Plain blocking sockets for the benchmarks' raw baselines: what the machine does without the
// library, on the same kind of socket and with the same byte counts.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <thread>

#include "BenchPlacement.h"

namespace kavra::bench {

// Reads exactly `size` bytes; false when the peer closed or failed first.
inline bool readAll(int fd, char* data, std::size_t size) {
  return ::recv(fd, data, size, MSG_WAITALL) == static_cast<ssize_t>(size);
}

inline void noDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A listening socket on 127.0.0.1 (a port the system chooses) or on an abstract Unix name; its
// address goes into `address`/`length` for connectTo(). -1 when the system refused.
inline int listenOnLoopback(int family, sockaddr_storage& address, socklen_t& length,
                            const std::string& unixName = "kavra.bench.raw") {
  address = {};
  if (family == AF_UNIX) {
    auto* un = reinterpret_cast<sockaddr_un*>(&address);
    un->sun_family = AF_UNIX;
    const std::string path = '\0' + unixName + "." + std::to_string(::getpid());
    path.copy(un->sun_path, sizeof un->sun_path - 1);
    length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  }
  const int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, 512) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A connected socket to an address of listenOnLoopback (TCP_NODELAY on TCP); -1 on failure.
inline int connectTo(const sockaddr_storage& address, socklen_t length) {
  const int fd = ::socket(address.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (address.ss_family != AF_UNIX) noDelay(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A peer on 127.0.0.1 whose thread answers every request of `in` bytes with `out` bytes, on
// each connection in turn, until it is destroyed: the raw counterpart of a server that answers
// one call with one reply.
class RawPeer {
 public:
  RawPeer(std::size_t in, std::size_t out) : _in(in), _out(out) {
    _listener = listenOnLoopback(AF_INET, _address, _length);
    _thread = std::thread([this] { serve(); });
  }
  ~RawPeer() {
    ::shutdown(_listener, SHUT_RDWR);
    _thread.join();
    ::close(_listener);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // A new connection to the peer (TCP_NODELAY); -1 on failure.
  int connect() const { return connectTo(_address, _length); }

 private:
  void serve() {
    pinServerThread();
    std::string request(_in, '\0'), reply(_out, 'y');
    for (;;) {
      const int fd = ::accept(_listener, nullptr, nullptr);
      if (fd < 0) return;
      noDelay(fd);
      while (readAll(fd, request.data(), _in)) {
        if (::send(fd, reply.data(), _out, MSG_NOSIGNAL) != static_cast<ssize_t>(_out)) break;
      }
      ::close(fd);
    }
  }

  const std::size_t _in, _out;
  int _listener = -1;
  sockaddr_storage _address{};
  socklen_t _length = 0;
  std::thread _thread;
};

}  // namespace kavra::bench
