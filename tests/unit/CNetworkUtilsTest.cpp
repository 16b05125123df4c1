// Whether an address is this machine, and this machine's hardware address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "KavraSupport/CNetworkUtils.h"
#include "Ostrix/CURL.h"

using kavra::CNetworkUtils;

namespace {

// Takes the whole path from text to answer, so malformed text goes through CURL::New too and the
// question is put to whatever reference that gives.
bool local(const std::string& url) { return CNetworkUtils::isLocalAddress(CURL::New(url.c_str())); }

std::string hostName() {
  char name[256] = {};
  // The buffer starts zeroed and its last byte is never offered to gethostname, so the name stays
  // terminated even when it is cut. A failed call leaves an empty string, which the caller asserts
  // against.
  gethostname(name, sizeof name - 1);
  return name;
}

// An IPv6 address written with '.' in place of ':' and every group spelled out.
std::string dottedForm(const std::string& v6) {
  in6_addr a{};
  // inet_pton returns 1 only for a valid address. Other text, including an address with a zone
  // suffix, gives an empty string.
  if (inet_pton(AF_INET6, v6.c_str(), &a) != 1) return {};
  char text[64];
  std::string out;
  for (int g = 0; g < 8; ++g) {
    // The bytes are in network order, so the even one is the high half of its group. %x drops
    // leading zeros: 0x0d and 0xb8 give "db8", and ::1 comes out as "0.0.0.0.0.0.0.1".
    std::snprintf(text, sizeof text, "%x", (a.s6_addr[2 * g] << 8) | a.s6_addr[2 * g + 1]);
    out += (g ? "." : "") + std::string(text);
  }
  return out;
}

}  // namespace

TEST(CNetworkUtils, LoopbackAndThisHostsNamesAreLocal) {
  // Besides plain loopback, these cover the rest of 127/8, the unspecified address, an IPv4-mapped
  // IPv6 address, the dotted IPv6 form, and names that differ in case, end in a dot or sit below
  // localhost.
  const std::string urls[] = {
      "tcp://127.0.0.1:7000",  "tcp://127.3.4.5:7000",     "tcp://[::1]:7000",
      "tcp://0.0.0.0:7000",    "tcp://[::ffff:127.0.0.1]:1", "tcp://0.0.0.0.0.0.0.1:7000",
      "tcp://localhost:7000",  "tcp://LOCALHOST.:7000",      "tcp://printer.localhost:1",
      "mach://renderer",
  };
  for (const auto& url : urls) EXPECT_TRUE(local(url)) << url;
  std::string name = hostName();
  ASSERT_FALSE(name.empty());
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(local("tcp://" + name + ":7000"));
  EXPECT_TRUE(local("tcp://" + upper + ".:7000"));
  // Only the first label is kept, so "box.lan" is asked as "box.local". A name without a dot makes
  // find return npos, and substr then keeps all of it.
  EXPECT_TRUE(local("tcp://" + name.substr(0, name.find('.')) + ".local:7000"));
}

TEST(CNetworkUtils, EveryAddressOfEveryInterfaceIsLocalInEveryWrittenForm) {
  // Empty in a fresh network namespace whose loopback is down; the loopback case is above.
  auto addresses = CNetworkUtils::localAddresses();
  for (const auto& address : addresses) {
    EXPECT_TRUE(CNetworkUtils::isLocalHost(address)) << address;
    // Brackets, zones and the dotted form belong to IPv6, so an IPv4 address is done after the
    // plain question.
    if (address.find(':') == std::string::npos) continue;
    EXPECT_TRUE(CNetworkUtils::isLocalHost("[" + address + "]")) << address;
    EXPECT_TRUE(CNetworkUtils::isLocalHost(address + "%1")) << address << " with a zone";
    EXPECT_TRUE(CNetworkUtils::isLocalHost(dottedForm(address))) << dottedForm(address);
    EXPECT_TRUE(local("tcp://" + dottedForm(address) + ":5000")) << address;
  }
}

TEST(CNetworkUtils, OtherMachinesAndBadURLsAreNotLocal) {
  // The dotted entry is the same kind of address as the bracketed one above it, so the dotted form
  // alone must not count as local. With localhost.example, a name that merely starts with
  // localhost must not either.
  const std::string urls[] = {
      "tcp://192.0.2.1:7000",          // documentation range
      "tcp://[2001:db8::1]:7000",
      "tcp://2001.db8.0.0.0.0.0.1:7000",
      "tcp://no-such-host.example:7000",
      "tcp://localhost.example:7000",
      "not a url",
      "",
  };
  for (const auto& url : urls) EXPECT_FALSE(local(url)) << url;
  EXPECT_FALSE(CNetworkUtils::isLocalAddress(CURLRef()));
  EXPECT_FALSE(CNetworkUtils::isLocalHost("fe80.0.0.0.203.93ff"));  // too few groups: a name
}

TEST(CNetworkUtils, ThreadsAskingAtOnceGetTheSameAnswersAsOneThread) {
  // The interface addresses are kept between questions; several threads read and refresh
  // them at once.
  const auto mine = CNetworkUtils::localAddresses();
  // Counts wrong answers from all four threads, hence atomic. Addresses that must be local are
  // added negated and foreign ones as they are, so each mistake adds one and a correct run leaves
  // 0.
  std::atomic<int> wrong{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t)
    askers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        wrong += !CNetworkUtils::isLocalHost("127.0.0.1");
        wrong += CNetworkUtils::isLocalHost("192.0.2.1");
        wrong += CNetworkUtils::isLocalHost("2001:db8::1");
        for (const auto& address : mine) wrong += !CNetworkUtils::isLocalHost(address);
      }
    });
  // The threads hold references to the counter and the address list, so they must end before the
  // total is read and the locals go away.
  for (auto& asker : askers) asker.join();
  EXPECT_EQ(wrong, 0);
}

TEST(CNetworkUtils, AForkedChildAnswersWhileItsParentKeepsAsking) {
  // A thread asks without pause across the fork: the child must neither inherit the cache's
  // lock taken nor share its parent's notifications.
  std::atomic<bool> asking{true};
  std::thread asker([&] {
    while (asking) CNetworkUtils::isLocalHost("192.0.2.1");
  });
  // Taken before the fork, so the child checks its own answers against the list its parent saw.
  const auto mine = CNetworkUtils::localAddresses();
  const pid_t child = ::fork();
  // Only the forking thread exists in the child, so a lock held by the asker at that moment would
  // have no owner left to release it. The child reports through its exit status because a test
  // failure recorded in its memory would not reach the parent, and _exit skips the exit handlers
  // and buffered output copied from the parent.
  if (child == 0) {
    bool right = !CNetworkUtils::isLocalHost("192.0.2.1");
    for (const auto& address : mine) right = right && CNetworkUtils::isLocalHost(address);
    ::_exit(right ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // With WNOHANG, 0 means the child is still running. Once it has ended, the call reaps it and
  // fills in the status.
  while (::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The asker is stopped and joined before FAIL can return from the test, since destroying a
  // joinable std::thread terminates the process.
  asking = false;
  asker.join();
  // If the loop already reaped the child, this call returns -1 and leaves the status alone. It
  // returns 0 only for a child that outlived the deadline, which is then killed and reaped so that
  // no process is left behind.
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child hung in its question";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(CNetworkUtils, HardwareAddressIsSixHexBytesWithTheGivenSeparator) {
  // A zero character stands for no separator, which gives 12 bare digits.
  std::string plain = CNetworkUtils::getEthernetMACAddress('\0')->getStringRef();
  std::string colons = CNetworkUtils::getEthernetMACAddress(':')->getStringRef();
  EXPECT_TRUE(std::regex_match(plain, std::regex("[0-9a-f]{12}"))) << plain;
  EXPECT_TRUE(std::regex_match(colons, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << colons;
  std::string stripped = colons;
  stripped.erase(std::remove(stripped.begin(), stripped.end(), ':'), stripped.end());
  EXPECT_EQ(plain, stripped) << "the same interface every time";
  // Six bytes of two digits and five separators make 17 characters.
  EXPECT_EQ(CNetworkUtils::getEthernetMACAddress('-')->getStringRef().size(), 17u);
}

TEST(CNetworkUtils, TheInterfaceChoiceIsPhysicalFirstThenByName) {
  using I = CNetworkUtils::Interface;
  // The expected winner is neither first in the list nor first by name: br0 sorts before it but is
  // not physical, and enp3s0 beats eth1 because 'n' sorts before 't'.
  std::vector<I> candidates = {
      {"veth2", false, {2, 0, 0, 0, 0, 2}},
      {"eth1", true, {0, 0, 0, 0, 0, 1}},
      {"enp3s0", true, {0, 0, 0, 0, 0, 3}},
      {"br0", false, {2, 0, 0, 0, 0, 4}},
  };
  ASSERT_NE(CNetworkUtils::chooseInterface(candidates), nullptr);
  EXPECT_EQ(CNetworkUtils::chooseInterface(candidates)->name, "enp3s0");
  // Removes elements 1 and 2, both physical ones. Of veth2 and br0, the name order then picks br0,
  // although it comes last in the list.
  candidates.erase(candidates.begin() + 1, candidates.begin() + 3);
  EXPECT_EQ(CNetworkUtils::chooseInterface(candidates)->name, "br0");
  EXPECT_EQ(CNetworkUtils::chooseInterface({}), nullptr);
}

TEST(CNetworkUtils, AMachineWithoutHardwareAddressGetsAStableOneFromItsMachineID) {
  auto a = CNetworkUtils::addressFromMachineID("4f1c2d0e9b8a47c6a1e2f3d4c5b6a798");
  auto again = CNetworkUtils::addressFromMachineID("4f1c2d0e9b8a47c6a1e2f3d4c5b6a798");
  // Differs from the first ID in its last digit only, so the address must depend on the end of the
  // ID too.
  auto b = CNetworkUtils::addressFromMachineID("4f1c2d0e9b8a47c6a1e2f3d4c5b6a799");
  EXPECT_EQ(a, again);
  EXPECT_NE(a, b);
  for (const auto& address : {a, b}) {
    // These two bits of the first byte mark a locally administered address and a group address.
    // The first must be set and the second clear for any ID.
    EXPECT_EQ(address[0] & 0x02, 0x02) << "locally administered";
    EXPECT_EQ(address[0] & 0x01, 0x00) << "unicast";
  }
  // Small bytes check the zero padding: 0x7 must print as "07" and 0 as "00".
  EXPECT_EQ(CNetworkUtils::formatHardwareAddress({0x02, 0xab, 0, 0x10, 0xff, 0x7}, ':'),
            "02:ab:00:10:ff:07");
}
