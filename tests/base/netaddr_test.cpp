/*
 * Checks parsing, text form and containment of IPv4 and IPv6 addresses and prefixes. Parse gives
 * an empty result for bad text, so the tables test it before going on to Contains, Masked or
 * Overlaps.
 */
#include "base/netaddr.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(NetAddrTest, ParseAddresses) {
  for (const char* good : {"10.0.0.1", "0.0.0.0", "255.255.255.255", "fd00::1", "::", "::ffff:1.2.3.4"}) {
    EXPECT_TRUE(IPAddr::Parse(good)) << good;
  }
  // Refused here are a missing or too large octet, a leading zero, a trailing blank, a zone, a
  // host name and a prefix length.
  for (const char* bad : {"", "10.0.0", "10.0.0.256", "010.0.0.1", "10.0.0.1 ", "fe80::1%eth0",
                          "host.example", "10.0.0.1/24"}) {
    EXPECT_FALSE(IPAddr::Parse(bad)) << bad;
  }
  EXPECT_EQ(IPAddr::Parse("FD00:0:0::1")->ToString(), "fd00::1");
}

TEST(NetAddrTest, PrefixContainmentAndMasking) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool in;
  } cases[] = {
      {"10.20.0.0/16", "10.20.255.1", true},
      {"10.20.0.0/16", "10.21.0.1", false},
      {"10.20.30.40/16", "10.20.1.1", true},  // host bits in the prefix do not matter
      {"0.0.0.0/0", "192.0.2.1", true},
      {"192.0.2.7/32", "192.0.2.7", true},
      {"192.0.2.7/32", "192.0.2.8", false},
      {"fd00:1::/32", "fd00:1:ffff::1", true},
      {"fd00:1::/32", "fd00:2::1", false},
      {"fd00:1::/125", "fd00:1::7", true},
      {"fd00:1::/125", "fd00:1::8", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},  // families never mix
      {"::/0", "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    auto p = IPPrefix::Parse(c.prefix);
    auto a = IPAddr::Parse(c.addr);
    // Stops before the dereferences below, which need both values.
    ASSERT_TRUE(p && a) << c.prefix << " " << c.addr;
    EXPECT_EQ(p->Contains(*a), c.in) << c.prefix << " " << c.addr;
  }
  // A /12 keeps four bits of the second octet, so 20 (00010100) becomes 16 (00010000). In the same
  // way /20 keeps only the first hex digit of abcd, giving a000.
  EXPECT_EQ(IPPrefix::Parse("10.20.30.40/12")->Masked().ToString(), "10.16.0.0/12");
  EXPECT_EQ(IPPrefix::Parse("fd00:abcd::1/20")->Masked().ToString(), "fd00:a000::/20");
  EXPECT_TRUE(IPPrefix::Parse("10.0.0.0/8")->Overlaps(*IPPrefix::Parse("10.1.0.0/16")));
  EXPECT_FALSE(IPPrefix::Parse("10.0.0.0/16")->Overlaps(*IPPrefix::Parse("10.1.0.0/16")));
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "10.0.0.0/a",
                          "fd00::/129", "x/8"}) {
    EXPECT_FALSE(IPPrefix::Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace base
