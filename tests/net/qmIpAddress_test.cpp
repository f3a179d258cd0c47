/*
 * Tests the IP address classes: IPv6 formatting that must parse back to the same octets, which of
 * the IPv4 and IPv6 classes accepts a text, family and port checks with their error codes, bind
 * addresses, and GetIPAddress's numeric pass-through, name lookup and abort.
 */
#include "net/qmIpAddress.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/qmErrorCode.h"

#include "net/qmSocketApi.h"

namespace qm {
namespace {

using testsupport::ErrorCodeOf;

struct FormatCase {
  const char* name;
  const char* text;
  const char* formatted;
};

class IPv6Format : public testing::TestWithParam<FormatCase> {};

// The formatted text is parsed again and its 16 octets in sin6_addr are compared directly, so a
// format that reads back as another address fails even if the text looks right.
TEST_P(IPv6Format, FormatsAndParsesBack) {
  auto address = TqmIPAddress::ParseAddress(GetParam().text);
  ASSERT_TRUE(address->IsIPv6());
  std::string formatted = address->ToString();
  EXPECT_EQ(formatted, GetParam().formatted);
  auto again = TqmIPAddress::ParseAddress(formatted);
  ASSERT_EQ(again->AddressLength(), address->AddressLength());
  EXPECT_EQ(0, memcmp(&reinterpret_cast<const sockaddr_in6*>(again->Address())->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6*>(address->Address())->sin6_addr, 16));
}

// Output is uppercase hex without leading zeros, and only the first run of two or more zero groups
// becomes "::". In "1:0:2:0:0:0:0:3" the single zero group stops the search, so the later run of
// four stays written out; a mapped IPv4 address is shown as hex groups, 127.0 as 7F00 and 0.1 as
// 1.
INSTANTIATE_TEST_SUITE_P(
    Table, IPv6Format,
    testing::Values(FormatCase{"FirstLongRunOnly", "2001:db8:0:0:1:0:0:1", "2001:DB8::1:0:0:1"},
                    FormatCase{"FirstRunOfOneStopsLookingForRuns", "1:0:2:0:0:0:0:3",
                               "1:0:2:0:0:0:0:3"},
                    FormatCase{"AllZero", "::", "::"}, FormatCase{"Loopback", "::1", "::1"},
                    FormatCase{"LeadingZerosDropped", "fe80:0001:00ab::", "FE80:1:AB::"},
                    FormatCase{"TrailingRunOfOne", "1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
                    FormatCase{"NoZeros", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
                    FormatCase{"MappedIPv4", "::ffff:127.0.0.1", "::FFFF:7F00:1"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ParseCase {
  const char* name;
  std::string_view text;
  bool viaIPv6Class;
  bool viaIPv4Class;
};

class AddressParse : public testing::TestWithParam<ParseCase> {};

// IsIPAddress must be true exactly when either class accepts the text.
TEST_P(AddressParse, EachClassAcceptsItsText) {
  const auto& c = GetParam();
  EXPECT_EQ(TqmIPAddress6().Parse(c.text), c.viaIPv6Class);
  EXPECT_EQ(TqmIPAddress4().Parse(c.text), c.viaIPv4Class);
  EXPECT_EQ(TqmIPAddress::IsIPAddress(c.text), c.viaIPv6Class || c.viaIPv4Class);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressParse,
    testing::Values(ParseCase{"DottedQuad", "192.0.2.7", true, true},
                    ParseCase{"AllOnesOnlyThroughIPv6Class", "255.255.255.255", true, false},
                    ParseCase{"IPv6", "2001:db8::1", true, false},
                    ParseCase{"HostName", "localhost", false, false},
                    ParseCase{"Empty", "", false, false},
                    ParseCase{"EmbeddedZero", std::string_view("1.2.3.4\0x", 9), false, false},
                    ParseCase{"Garbage", "1.2.3.4.5", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// SetFamily accepts only the class's own family; SetPort needs a family first and a value from 0
// to 65535. With a family and no address the IPv6 class prints "::".
TEST(IPAddress, FamiliesPortsAndLibraryErrors) {
  TqmIPAddress4 v4;
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { v4.SetFamily(17); }), secInvalidAddressFamily);
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { v4.SetFamily(AF_INET6); }), secInvalidAddressFamily);
  TqmIPAddress6 v6;
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { v6.SetFamily(17); }), secInvalidAddressFamily);
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { v6.SetPort(80); }),
            secInvalidHostAddress);  // no family yet
  v6.SetFamily(AF_INET6);
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { v6.SetPort(-1); }), secInvalidPort);
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { v6.SetPort(65536); }), secInvalidPort);
  v6.SetPort(995);
  EXPECT_EQ(v6.Port(), 995);
  EXPECT_EQ(v6.ToString(), "::");

  // An empty host gives the any address of the asked family.
  auto any = TqmIPAddress::CreateBindAddress("", AF_INET);
  EXPECT_EQ(any->Family(), AF_INET);
  EXPECT_EQ(any->ToString(), "0.0.0.0");
  auto bound = TqmIPAddress::CreateBindAddress("127.0.0.2", AF_INET);
  EXPECT_EQ(bound->ToString(), "127.0.0.2");

  try {
    TqmIPAddress::ParseAddress("mail.example");
    FAIL() << "no error";
  } catch (const EqmSocketError& error) {
    EXPECT_EQ(error.ErrorCode(), -2);
    EXPECT_STREQ(error.what(), "Invalid host address");
  }
}

// Numeric text is returned exactly as given, not normalised: the zero group in "2001:db8:0::1"
// stays.
TEST(GetIPAddress, NumericTextIsReturnedUnchangedAndNamesResolve) {
  EXPECT_EQ(GetIPAddress("2001:db8:0::1", true), "2001:db8:0::1");
  EXPECT_EQ(GetIPAddress("10.1.2.3", false), "10.1.2.3");
  EXPECT_EQ(GetIPAddress("localhost", false), "127.0.0.1");
  // The IPv6 answer when the hosts file has one, else the first entry.
  std::string preferred = GetIPAddress("localhost", true);
  EXPECT_TRUE(preferred == "::1" || preferred == "127.0.0.1") << preferred;
}

// The eventfd starts with a count of 1, so the abort is already signalled and the lookup returns
// "" without waiting out the 5000 timeout.
TEST(GetIPAddress, AnAbortEndsTheWaitWithoutAnAddress) {
  TqmFileHandle abort(::eventfd(1, EFD_NONBLOCK));
  EXPECT_EQ(GetIPAddress("localhost", false, {.TimeOut = 5000, .AbortFd = abort.Get()}), "");
  uint64_t left = 0;
  // The read fails on the nonblocking eventfd because GetIPAddress already read its count back to
  // zero.
  EXPECT_LT(::read(abort.Get(), &left, sizeof left), 0);  // the abort was consumed
}

}  // namespace
}  // namespace qm
