#include "Platform/CSocketChannel.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Platform/CPlatformException.h"
#include "Platform/CSendPortTarget.h"

namespace kavra {
namespace {

using Clock = IByteChannel::Clock;
using std::chrono::microseconds;

[[noreturn]] void timedOut(const std::string& what) {
  throw CPlatformException(CPlatformException::kPortTimeoutException, what);
}

int remainingMilliseconds(Clock::time_point deadline) {
  // A deadline of max() means no limit, which poll() expresses as -1.
  if (deadline == Clock::time_point::max()) return -1;
  // Rounds up, so that 0.4 ms left becomes a wait of 1 ms and not a premature timeout. A passed
  // deadline gives 0, which makes poll() look once without waiting; the cap keeps the count within
  // an int.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

void tune(int fd, int family) {
  const int on = 1;
  if (family == AF_INET || family == AF_INET6)
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // one frame, one segment
}

// The socket timeout that bounds a wait by `deadline`; zero for none.
microseconds timeoutFor(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return microseconds::zero();
  return std::max(microseconds(1), std::chrono::ceil<microseconds>(deadline - Clock::now()));
}

// One attempt; the connected socket, or -1 with `error` set. A blocking connect bounded by
// SO_SNDTIMEO (which the first sends keep, `sendTimeout`) takes no poll and no switch back to
// blocking; a signal or the timeout leaves the connect going, and the poll waits out the rest.
int connectOnce(const CSocketAddress& address, Clock::time_point deadline, int& error,
                microseconds& sendTimeout) {
  const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  sendTimeout = timeoutFor(deadline);
  if (sendTimeout.count() > 0) {
    const timeval tv{long(sendTimeout.count() / 1000000), long(sendTimeout.count() % 1000000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
      sendTimeout = microseconds(-1);  // unknown: the first send sets it
  }
  if (::connect(fd, address.get(), address.length) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
      error = errno;
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int ready;
    while ((ready = ::poll(&p, 1, remainingMilliseconds(deadline))) < 0 && errno == EINTR) {
    }
    if (ready <= 0) {
      ::close(fd);
      error = ETIMEDOUT;
      return -1;
    }
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
      ::close(fd);
      return -1;
    }
  }
  tune(fd, address.family());
  return fd;
}

}  // namespace

std::unique_ptr<CSocketChannel> CSocketChannel::connect(CSendPort& port,
                                                        Clock::time_point deadline) {
  if (!port.isValid())
    throw CPlatformException(CPlatformException::kInvalidSendPortException,
                             "send port " + port.description() + " is invalid");
  CSendPort::Target& target = port.target();
  const int lookedUp = target.takeConnectedSocket();
  if (lookedUp >= 0) return std::make_unique<CSocketChannel>(lookedUp, port.description());
  int error = EDESTADDRREQ;
  for (const auto& address : target.addresses) {
    microseconds sendTimeout{-1};
    const int fd = connectOnce(address, deadline, error, sendTimeout);
    const long long holder = fd >= 0 && address.family() == AF_UNIX ? PeerUser(fd) : -1;
    if (holder != target.peerUser && address.family() == AF_UNIX && fd >= 0) {
      // Another user's process holds the name now: nothing goes to it.
      ::close(fd);
      throw CPlatformException(CPlatformException::kInvalidSendPortException,
                               port.description() + " is held by user " +
                                   std::to_string(holder) + " now, not by user " +
                                   std::to_string(target.peerUser));
    }
    if (fd >= 0) {
      auto channel = std::make_unique<CSocketChannel>(fd, port.description());
      channel->_appliedSend = sendTimeout;
      return channel;
    }
    if (error == ETIMEDOUT) break;
  }
  if (error == ETIMEDOUT) timedOut("connect to " + port.description() + " timed out");
  throw CPlatformException(CPlatformException::kInvalidSendPortException,
                           SystemFailure("connect to", port.description(), error));
}

CSocketChannel::CSocketChannel(int fd, std::string description)
    : _fd(fd), _description(std::move(description)) {}

CSocketChannel::~CSocketChannel() { close(); }

// A shutdown wakes a blocked recv or send at once; the descriptor stays until close(), so that
// it cannot be reused under the thread still inside one.
void CSocketChannel::interrupt() noexcept {
  if (_fd >= 0) ::shutdown(_fd, SHUT_RDWR);
}

void CSocketChannel::close() noexcept {
  if (_fd >= 0) ::close(_fd);
  // Makes a second close(), such as the destructor's, do nothing, and makes later sends and
  // receives throw instead of using a descriptor number the system may have given out again.
  _fd = -1;
}

void CSocketChannel::applyTimeout(int option, Clock::time_point deadline, microseconds& applied) {
  microseconds wanted{0};  // 0: no limit
  if (deadline != Clock::time_point::max()) {
    wanted = std::chrono::ceil<microseconds>(deadline - Clock::now());
    if (wanted <= microseconds::zero()) timedOut("deadline passed for " + _description);
  }
  // A little longer is harmless; a little shorter only by a thousandth (the deadline of the
  // call before, set a moment ago, for the next one: no system call per frame sent).
  constexpr microseconds kSlack = std::chrono::milliseconds(3);
  const bool closeEnough =
      applied.count() > 0 && wanted.count() > 0 &&
      (applied >= wanted ? applied - wanted <= kSlack
                         : wanted - applied <= std::min(kSlack, wanted / 1000));
  if (applied == wanted || closeEnough) return;
  timeval tv{long(wanted.count() / 1000000), long(wanted.count() % 1000000)};
  if (::setsockopt(_fd, SOL_SOCKET, option, &tv, sizeof tv) != 0)
    throw CPlatformException(CPlatformException::kPortSendException,
                             SystemFailure("set the timeout of", _description, errno));
  applied = wanted;
}

void CSocketChannel::send(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  const std::span<const std::uint8_t> one[] = {bytes};
  sendPieces(one, deadline);
}

// Over a local name MSG_MORE changes nothing; over TCP it holds a short frame back until the
// next send without it, or push().
void CSocketChannel::push() noexcept {
  if (!_corked || _fd < 0) return;
  _corked = false;
  const int on = 1;  // setting it again sends what MSG_MORE held back
  ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Over a local name the kernel moves a stream in pieces of the sender's send buffer (about
// 200 KiB by default): a larger request would leave in several, the server reading and waiting
// for each. The buffer is grown to the request instead (the system doubles the size asked for
// its bookkeeping and caps it at net.core.wmem_max); it holds memory only while a request is in
// flight, and what the server has not read yet is the client's own request. TCP sizes its
// buffers itself.
void CSocketChannel::fitSendBuffer(std::size_t bytes) noexcept {
  if (bytes <= std::max(kGivenSendBuffer, _sendBuffer)) return;
  _sendBuffer = bytes;
  int domain = 0;
  socklen_t length = sizeof domain;
  if (::getsockopt(_fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX)
    return;
  const int size = int(std::min<std::size_t>(bytes, 1u << 30));
  ::setsockopt(_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);  // refused: pieces as before
}

void CSocketChannel::sendPieces(std::span<const std::span<const std::uint8_t>> pieces,
                                Clock::time_point deadline, bool more) {
  if (_fd < 0)
    throw CPlatformException(CPlatformException::kInvalidSendPortException,
                             "connection to " + _description + " is closed");
  std::size_t total = 0;
  for (const auto piece : pieces) total += piece.size();
  fitSendBuffer(total);
  constexpr std::size_t kMaxVectors = 64;
  iovec vectors[kMaxVectors];
  std::size_t next = 0, skip = 0;  // the first piece not sent whole, and how much of it went
  while (next < pieces.size()) {
    std::size_t count = 0;
    for (std::size_t i = next; i < pieces.size() && count < kMaxVectors; ++i, ++count) {
      const std::size_t from = i == next ? skip : 0;
      vectors[count] = {const_cast<std::uint8_t*>(pieces[i].data()) + from,
                        pieces[i].size() - from};
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    applyTimeout(SO_SNDTIMEO, deadline, _appliedSend);
    const ssize_t n = ::sendmsg(_fd, &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) timedOut("send to " + _description + " timed out");
      throw CPlatformException(CPlatformException::kPortSendException,
                               SystemFailure("send to", _description, errno));
    }
    for (std::size_t sent = std::size_t(n); next < pieces.size();) {
      const std::size_t left = pieces[next].size() - skip;
      if (sent < left) {
        skip += sent;
        break;
      }
      sent -= left;
      skip = 0;
      ++next;
    }
  }
  _corked = more;
}

std::size_t CSocketChannel::receive(std::span<std::uint8_t> buffer, Clock::time_point deadline) {
  return receiveWith(buffer, deadline, 0);
}

// MSG_WAITALL returns early, with what has come, on a timeout, a signal or the peer's end.
std::size_t CSocketChannel::receiveFull(std::span<std::uint8_t> buffer,
                                        Clock::time_point deadline) {
  return receiveWith(buffer, deadline, MSG_WAITALL);
}

std::size_t CSocketChannel::receiveWith(std::span<std::uint8_t> buffer, Clock::time_point deadline,
                                        int flags) {
  if (_fd < 0)
    throw CPlatformException(CPlatformException::kInvalidSendPortException,
                             "connection to " + _description + " is closed");
  for (;;) {
    applyTimeout(SO_RCVTIMEO, deadline, _appliedReceive);
    const ssize_t n = ::recv(_fd, buffer.data(), buffer.size(), flags);
    // For a nonempty buffer, 0 means the stream has ended, by the peer or through interrupt(). It
    // is returned and not thrown, so callers must test for it.
    if (n >= 0) return std::size_t(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The socket timeout may round up to the clock's tick; wait out what is left, if any.
      if (deadline != Clock::time_point::max() && Clock::now() < deadline) continue;
      timedOut("no reply from " + _description + " in time");
    }
    throw CPlatformException(CPlatformException::kPortReceiveException,
                             SystemFailure("receive from", _description, errno));
  }
}

}  // namespace kavra
