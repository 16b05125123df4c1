// Host information about the machine of a service URL (loopback only: no name-service traffic).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "KavraSupport/IDOHostInfoClient.h"
#include "Ostrix/CException.h"
#include "Ostrix/CURL.h"

using namespace kavra;
using namespace ostrix;

namespace {

// Builds host information from URLs and reads back the addresses, the host name and whether the
// machine is this one. The Boolean given to New asks for a look-up; without it, the address in the
// URL is used directly. A look-up that cannot be made leaves an object with isResolved false and
// an error, while a null or unusable argument makes New throw. Addresses are compared as text, and
// an empty list contains nothing.
bool has(const std::vector<CStringRef>& addresses, const std::string& text) {
  return std::any_of(addresses.begin(), addresses.end(),
                     [&](const CStringRef& a) { return a->getStringRef() == text; });
}

}  // namespace

TEST(IDOHostInfoClient, AnAddressURLGivesThatAddressAndWhetherItIsThisMachine) {
  auto info = IDOHostInfoClient::New(CURL::New("tcp://127.0.0.1:7000"), false, 2, 2);
  EXPECT_EQ(info->url()->getString()->getStringRef(), "tcp://127.0.0.1:7000");
  ASSERT_EQ(info->addresses().size(), 1u);
  EXPECT_EQ(info->addresses()[0]->getStringRef(), "127.0.0.1");
  EXPECT_EQ(info->hostName()->getStringRef(), "127.0.0.1") << "nothing looked up";
  EXPECT_TRUE(info->isLocal());
  EXPECT_TRUE(info->isResolved());

  // This address is from a block reserved for documentation, so it should not belong to the
  // machine running the test.
  auto other = IDOHostInfoClient::New(CURL::New("tcp://192.0.2.1:7000"), false, 2, 2);
  EXPECT_FALSE(other->isLocal());
  // Eight dotted numbers are read as the eight groups of an IPv6 address. Seven zeros and a 1 give
  // the loopback address, returned in its short form.
  auto dotted = IDOHostInfoClient::New(CURL::New("tcp://0.0.0.0.0.0.0.1:7000"), false, 2, 2);
  ASSERT_EQ(dotted->addresses().size(), 1u);
  EXPECT_EQ(dotted->addresses()[0]->getStringRef(), "::1");
  EXPECT_TRUE(dotted->isLocal());
}

TEST(IDOHostInfoClient, LookingUpResolvesNamesBothWays) {
  auto byName = IDOHostInfoClient::New(CURL::New("tcp://localhost:7000"), true, 5, 5);
  EXPECT_TRUE(byName->isResolved());
  // Either address family will do, because the machine's own configuration decides which one
  // localhost gives.
  EXPECT_TRUE(has(byName->addresses(), "127.0.0.1") || has(byName->addresses(), "::1"));
  EXPECT_EQ(byName->hostName()->getStringRef(), "localhost");
  EXPECT_TRUE(byName->isLocal());

  auto byAddress = IDOHostInfoClient::New(CURL::New("tcp://127.0.0.1:7000"), true, 5, 5);
  EXPECT_TRUE(byAddress->isResolved());
  EXPECT_NE(byAddress->hostName()->getStringRef(), "127.0.0.1") << "the loopback has a name";
}

TEST(IDOHostInfoClient, WithoutTimeALookupIsSkippedAndSaysSo) {
  auto info = IDOHostInfoClient::New(CURL::New("tcp://localhost:7000"), true, 0, 0);
  EXPECT_FALSE(info->isResolved());
  EXPECT_TRUE(info->addresses().empty());
  ASSERT_TRUE(info->error());
  EXPECT_EQ(info->hostName()->getStringRef(), "localhost");
  EXPECT_TRUE(info->isLocal()) << "by its name";
}

TEST(IDOHostInfoClient, AMachURLDescribesThisMachine) {
  char name[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if
  // gethostname cuts it short.
  gethostname(name, sizeof name - 1);
  auto info = IDOHostInfoClient::New(CURL::New("mach://renderer"), true, 1, 1);
  EXPECT_TRUE(info->isLocal());
  EXPECT_EQ(info->hostName()->getStringRef(), name);
}

TEST(IDOHostInfoClient, RefusesMissingOrUnusableURLs) {
  EXPECT_THROW(IDOHostInfoClient::New(CURLRef(), true, 1, 1), CNullPointerException);
  EXPECT_THROW(IDOHostInfoClient::New(CURL::New("no url"), true, 1, 1), CParamException);
  // NaN compares false with everything, so a plain test for a negative time would let it through.
  EXPECT_THROW(IDOHostInfoClient::New(CURL::New("tcp://h:1"), true, std::nan(""), 1),
               CParamException);
}
