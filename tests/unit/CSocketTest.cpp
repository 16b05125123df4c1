// Sockets of the base library on loopback unicast; multicast itself is tested between isolated
// test hosts (tests/integration/SmokeTest.cpp), never on this machine's network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "Ostrix/CBuffer.h"
#include "Ostrix/CInetAddress.h"
#include "Ostrix/CMulticastRcvSocket.h"
#include "Ostrix/CMulticastSendSocket.h"
#include "Ostrix/CSocket.h"

using namespace ostrix;

namespace {

// The number is in host byte order with the first part in the highest byte: 0xE2 is 226 and 0x2D
// is 45.
const CInetAddress kGroup(0xE22D2D2Du);  // 226.45.45.45

// A plain UDP socket of the test, for unicast datagrams to 127.0.0.1.
class UnicastSender {
 public:
  UnicastSender() : _fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~UnicastSender() { ::close(_fd); }
  void sendTo(unsigned short port, const std::string& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed ASSERT leaves this helper only; the calling test runs on and fails at its own
    // checks.
    ASSERT_EQ(::sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }
  // The system assigns a port at the first sendTo or at an explicit bind. Before that the answer
  // is 0, so tests ask afterwards.
  unsigned short port() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
  }
  int fd() const { return _fd; }

 private:
  int _fd;
};

// Waits (bounded) until a datagram is readable, so that a blocking read cannot hang the test.
bool readable(const CSocket& socket) {
  // The set is built anew for each call because select overwrites it.
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socket.getDescriptor(), &set);
  timeval limit{5, 0};
  // The first argument is the highest descriptor plus one. A timeout returns 0 and an error -1, so
  // both count as not readable.
  return ::select(socket.getDescriptor() + 1, &set, nullptr, nullptr, &limit) == 1;
}

int socketOption(int fd, int level, int name) {
  // One byte is enough for these multicast options. Starting from 0xFF, a value that was never
  // written cannot pass for the 0 or 1 the tests expect.
  unsigned char value = 0xFF;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
  return value;
}

}  // namespace

TEST(CInetAddress, ConvertsBetweenNumbersAndDottedText) {
  struct Case { const char* text; uint32_t number; bool multicast; bool loopback; };
  const Case cases[] = {
      {"0.0.0.0", 0u, false, false},
      {"127.0.0.1", 0x7F000001u, false, true},
      {"198.18.0.1", 0xC6120001u, false, false},
      {"223.255.255.255", 0xDFFFFFFFu, false, false},
      {"224.0.0.0", 0xE0000000u, true, false},
      {"226.45.45.45", 0xE22D2D2Du, true, false},
      {"239.255.255.255", 0xEFFFFFFFu, true, false},
      {"240.0.0.0", 0xF0000000u, false, false},
      {"255.255.255.255", 0xFFFFFFFFu, false, false},
  };
  // Each row is converted in both directions and also through the constructor, so the static
  // functions and the object must agree.
  for (const auto& c : cases) {
    EXPECT_EQ(CInetAddress::ipNumberToString(c.number)->getStringRef(), c.text);
    EXPECT_EQ(CInetAddress::stringToIPNumber(CString(c.text)), c.number) << c.text;
    CInetAddress address{CString(c.text)};
    EXPECT_EQ(address.getIPNumber(), c.number);
    EXPECT_EQ(address.getNetworkOrder(), htonl(c.number));
    EXPECT_EQ(address.isMulticast(), c.multicast) << c.text;
    EXPECT_EQ(address.isLoopback(), c.loopback) << c.text;
    EXPECT_EQ(address, CInetAddress(c.number));
  }
}

TEST(CInetAddress, RejectsTextThatIsNotADottedAddress) {
  // Exactly four decimal parts are accepted, with no surrounding blanks, no hexadecimal and no
  // name lookup.
  for (const char* text : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", " 1.2.3.4",
                           "a.b.c.d", "::1", "0x7f.0.0.1", "example.org"}) {
    try {
      CInetAddress address{CString(text)};
      // ADD_FAILURE does not return, so the remaining texts are still tried after one is wrongly
      // accepted.
      ADD_FAILURE() << "accepted '" << text << "' as " << address.getString()->getStringRef();
    } catch (const CParamException& e) {
      // The quotes in the message keep leading and trailing blanks visible.
      EXPECT_EQ(e.message(), std::string("not an IPv4 address: '") + text + "'");
    }
  }
}

TEST(CInetAddress, HostNameIsTheSystemsWithOrWithoutItsDomain) {
  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  std::string full(name);
  EXPECT_EQ(CInetAddress::getHostName(false)->getStringRef(), full);
  // The argument true asks for the short name: "box.lan" becomes "box", and a name without a dot
  // stays whole because find gives npos.
  EXPECT_EQ(CInetAddress::getHostName(true)->getStringRef(), full.substr(0, full.find('.')));
  EXPECT_EQ(CInetAddress::getHostName(true)->getStringRef().find('.'), std::string::npos);
}

TEST(CBuffer, HoldsZeroedBytesOrTheUTF8BytesOfAText) {
  CBuffer zeros(1400);
  ASSERT_EQ(zeros.getSize(), 1400u);
  EXPECT_EQ(std::string(zeros.getData(), 1400), std::string(1400, '\0'));

  CBufferRef text(new CBuffer(CSTR("<ad id=\"\xC3\xA9t\xC3\xA9\"/>")));  // été: 5 bytes
  // The text has 8 bytes before the accented word, 5 in it and 3 after it. The terminating null is
  // not counted.
  EXPECT_EQ(text->getSize(), 16u);
  EXPECT_EQ(std::string(text->getData(), text->getSize()), "<ad id=\"\xC3\xA9t\xC3\xA9\"/>");
  // Eleven bytes are the 8 leading ones, two for é and one for t, so the cut falls between
  // characters.
  EXPECT_EQ(text->toString(11)->getStringRef(), "<ad id=\"\xC3\xA9t");
  // A length beyond the buffer is limited to its size, here 16.
  EXPECT_EQ(text->toString(1000)->getStringRef(), "<ad id=\"\xC3\xA9t\xC3\xA9\"/>");
  EXPECT_EQ(CBuffer(CString("")).getSize(), 0u);
  // The explicit length keeps a null byte inside the data instead of ending at it.
  EXPECT_EQ(std::string(CBuffer("a\0b", 3).getData(), 3), std::string("a\0b", 3));
  EXPECT_THROW(CBuffer{CStringRef()}, CNullPointerException);
}

TEST(CMulticastRcvSocket, ReceivesDatagramsSentToItsPort) {
  // Port 0 lets the system choose a free port, which getLocalPort then reports, so the test needs
  // no fixed port number.
  CMulticastRcvSocketRef socket(new CMulticastRcvSocket(0));
  const unsigned short port = socket->getLocalPort();
  ASSERT_NE(port, 0);
  socket->setNonBlocking();
  EXPECT_TRUE(socket->isNonBlocking());
  CBuffer buffer(1400);
  // An empty non-blocking socket is not an error to the caller: receive returns a value below 1
  // and does not throw.
  EXPECT_LT(socket->receive(buffer, buffer.getSize()), 1) << "nothing is waiting yet";

  UnicastSender sender;
  sender.sendTo(port, "<ad id=\"one\"/>");
  ASSERT_TRUE(readable(*socket));
  CInetAddress from;
  unsigned short fromPort = 0;
  long got = socket->receive(buffer, buffer.getSize(), 0, &from, &fromPort);
  ASSERT_EQ(got, 14);
  EXPECT_EQ(buffer.toString(static_cast<size_t>(got))->getStringRef(), "<ad id=\"one\"/>");
  EXPECT_EQ(from, CInetAddress(0x7F000001u));
  EXPECT_EQ(fromPort, sender.port());
  EXPECT_LT(socket->receive(buffer, buffer.getSize()), 1) << "one datagram was read once";
}

TEST(CMulticastRcvSocket, ReadsOnlyTheFirstBytesOfALongerDatagram) {
  CMulticastRcvSocketRef socket(new CMulticastRcvSocket(0));
  std::string long_(2000, 'x');
  // Varied letters make the comparison below prove that the start of the datagram was kept; with
  // equal bytes any 1400 of them would match.
  for (size_t i = 0; i < long_.size(); ++i) long_[i] = static_cast<char>('a' + i % 26);
  UnicastSender sender;
  sender.sendTo(socket->getLocalPort(), long_);
  sender.sendTo(socket->getLocalPort(), "next");
  ASSERT_TRUE(readable(*socket));
  CBuffer buffer(1400);
  ASSERT_EQ(socket->receive(buffer, 1400), 1400);
  EXPECT_EQ(std::string(buffer.getData(), 1400), long_.substr(0, 1400));
  // The rest of the long datagram is gone; the next read is the next datagram.
  ASSERT_TRUE(readable(*socket));
  ASSERT_EQ(socket->receive(buffer, 1400), 4);
  EXPECT_EQ(std::string(buffer.getData(), 4), "next");
}

TEST(CMulticastRcvSocket, BlockingReadWaitsForADatagram) {
  CMulticastRcvSocketRef socket(new CMulticastRcvSocket(0));
  // Switching on and then off checks that the flag is really cleared, not merely that a new socket
  // blocks.
  socket->setNonBlocking(true);
  socket->setNonBlocking(false);
  EXPECT_FALSE(socket->isNonBlocking());
  UnicastSender sender;
  // The datagram is sent before the read, since nothing else would wake a blocking receive on this
  // thread.
  sender.sendTo(socket->getLocalPort(), "wake");
  CBuffer buffer(64);
  EXPECT_EQ(socket->receive(buffer, 64), 4);
}

TEST(CMulticastRcvSocket, ReceiversShareOnePort) {
  CMulticastRcvSocketRef first(new CMulticastRcvSocket(0));
  CMulticastRcvSocketRef second;
  // The first socket is still open at this point, so the second bind succeeds only if both allow
  // the port to be shared.
  ASSERT_NO_THROW(second = new CMulticastRcvSocket(first->getLocalPort()));
  EXPECT_EQ(second->getLocalPort(), first->getLocalPort());
}

TEST(CMulticastRcvSocket, ABusyPortIsReportedWithTheOperationAddressAndReason) {
  UnicastSender holder;  // bound without port sharing
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port in the address is still 0, so the bind itself picks one, and holder.port() is
  // meaningful only after it.
  ASSERT_EQ(::bind(holder.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  const unsigned short port = holder.port();
  try {
    CMulticastRcvSocket socket(port);
    FAIL() << "bound a port that another socket holds exclusively";
  } catch (const CSocketException& e) {
    // The error number has to survive from the failed bind into the exception, along with a
    // message that names operation, address and port.
    EXPECT_EQ(e.getErrorNumber(), EADDRINUSE);
    EXPECT_EQ(e.message(), "bind 0.0.0.0:" + std::to_string(port) + ": Address already in use");
    EXPECT_EQ(e.getType(), CException::kUnknownException);
  }
}

TEST(CMulticastRcvSocket, GivesTheReceiveBufferSizeObtained) {
  CMulticastRcvSocketRef socket(new CMulticastRcvSocket(0));
  // The system raises a request for one byte to its own minimum, so the result is the size in
  // force and not the size asked for.
  const int small = socket->setReceiveBufferSize(1);
  EXPECT_GT(small, 0) << "the system's minimum";
  // 4 << 20 is 4194304 bytes, large enough to meet the system limit on many machines.
  const int request = 4 << 20;
  const int obtained = socket->setReceiveBufferSize(request);
  EXPECT_EQ(obtained, socket->getReceiveBufferSize());
  if (::geteuid() == 0) {
    EXPECT_GE(obtained, request) << "root may exceed net.core.rmem_max";
  } else {
    // An ordinary user may be held to the limit, so only growth over the minimum can be expected.
    EXPECT_GE(obtained, small);
  }
  EXPECT_THROW(socket->setReceiveBufferSize(0), CParamException);
}

TEST(CMulticastRcvSocket, RefusesBadArguments) {
  CMulticastRcvSocketRef socket(new CMulticastRcvSocket(0));
  EXPECT_THROW(socket->joinGroup(CInetAddress(0x7F000001u)), CParamException);
  CBuffer buffer(10);
  // The length is checked before reading. This socket blocks and nothing was sent, so a later
  // check would leave the test hanging.
  EXPECT_THROW(socket->receive(buffer, 11), CParamException);
  socket->leaveGroup(kGroup);  // never joined: nothing to do
}

TEST(CMulticastSendSocket, SetsTheTimeToLiveAndKeepsLoopOn) {
  CMulticastSendSocketRef socket(new CMulticastSendSocket(kGroup, 1334, 0));
  const int fd = socket->getDescriptor();
  EXPECT_EQ(socket->getGroup(), kGroup);
  EXPECT_EQ(socket->getPort(), 1334);
  EXPECT_EQ(socket->getTTL(), 0);
  // The kernel is asked as well as the object, so a value that was merely stored would not pass.
  EXPECT_EQ(socketOption(fd, IPPROTO_IP, IP_MULTICAST_TTL), 0);
  EXPECT_EQ(socketOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP), 1);
  socket->setTTL(1);
  EXPECT_EQ(socket->getTTL(), 1);
  EXPECT_EQ(socketOption(fd, IPPROTO_IP, IP_MULTICAST_TTL), 1);
  EXPECT_THROW(socket->setTTL(2), CParamException);
  // A refused value changes nothing: the object and the kernel both still hold 1.
  EXPECT_EQ(socket->getTTL(), 1);
  EXPECT_EQ(socketOption(fd, IPPROTO_IP, IP_MULTICAST_TTL), 1);
  CBuffer buffer(4);
  // Five bytes from a buffer of four are refused by an exception, so no datagram has to be sent.
  EXPECT_THROW(socket->send(buffer, 5), CParamException);
}

TEST(CMulticastSendSocket, RefusesBadArguments) {
  struct Case { uint32_t group; unsigned short port; int ttl; const char* message; };
  const Case cases[] = {
      {0x7F000001u, 1334, 1, "not a multicast group: 127.0.0.1"},
      {0xF0000001u, 1334, 1, "not a multicast group: 240.0.0.1"},
      {0xE22D2D2Du, 0, 1, "multicast port 0"},
      {0xE22D2D2Du, 1334, 2, "multicast time-to-live value 2: only 0 (this machine) or 1 (local network)"},
      {0xE22D2D2Du, 1334, -1, "multicast time-to-live value -1: only 0 (this machine) or 1 (local network)"},
  };
  for (const auto& c : cases) {
    try {
      CMulticastSendSocket socket(CInetAddress(c.group), c.port, c.ttl);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const CParamException& e) {
      // The message has to match in full, including the rejected value.
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(CSocket, OurAddressIsOneOfThisMachine) {
  const uint32_t ours = CSocket::getOurIPAddress();
  ASSERT_NE(ours, 0u);
  // Only a local address can be bound.
  UnicastSender probe;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // The port stays 0, so the bind can hardly fail for a busy port and the result depends on the
  // address.
  local.sin_addr.s_addr = htonl(ours);
  EXPECT_EQ(::bind(probe.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0)
      << CInetAddress::ipNumberToString(ours)->getStringRef() << ": " << std::strerror(errno);
}
