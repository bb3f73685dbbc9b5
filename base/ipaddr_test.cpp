/*
 * Pins down which address texts are accepted, how they are printed, and how mapped and loopback
 * addresses are told from lookalikes. The cases are tables run through the public functions, with
 * the input text attached to a failure so that the broken row can be found.
 */
#include "base/ipaddr.hpp"

#include <gtest/gtest.h>

namespace lumrik::base::ipaddr {
namespace {

TEST(IPAddressTest, ParsesAndPrintsCanonicalForms) {
  struct Case {
    const char* in;
    const char* out;
    bool v4;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"2001:DB8:0:0::5", "2001:db8::5", false},
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1", false},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},  // a lone zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", false},           // the longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},     // the first of equal runs
      {"0:0:0:0:0:0:0:0", "::", false},
      {"::", "::", false},
      {"::1", "::1", false},
      {"1::", "1::", false},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", false},
      {"fe80:0:0:0:0:0:0:1", "fe80::1", false},
      {"::192.0.2.1", "::c000:201", false},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", false},
      {"::FFFF:C000:0201", "::ffff:192.0.2.1", false},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto addr = ParseIP(c.in);
    // Stops the test here on failure, as the lines below dereference addr.
    ASSERT_TRUE(addr.has_value());
    EXPECT_EQ(addr->v4, c.v4);
    EXPECT_EQ(FormatIP(*addr), c.out);
  }
}

TEST(IPAddressTest, RefusesNonStandardText) {
  // Several rows sit just past a limit: "1:2:3:4:5:6:7::8" leaves no group for "::" to stand for,
  // and seven groups plus a dotted tail would need eighteen bytes.
  for (const char* in : {"",
                         "1.2.3",
                         "1.2.3.4.5",
                         "256.1.1.1",
                         "01.2.3.4",
                         "1.2.3.4 ",
                         " ::1",
                         "1..2.3",
                         "1.2.3.",
                         "1::2::3",
                         "12345::",
                         "1:2:3:4:5:6:7:8:9",
                         "1:2:3:4:5:6:7::8",
                         "::1:2:3:4:5:6:7:8",
                         "fe80::1%eth0",
                         "[::1]",
                         "::1/128",
                         ":1",
                         "1:",
                         ":::",
                         "1:2:3:4:5:6:7",
                         "::ffff:1.2.3",
                         "1.2.3.4::",
                         "::1.2.3.4:5",
                         "1:2:3:4:5:6:7:1.2.3.4",
                         "g::1",
                         "::0x1"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(ParseIP(in).has_value());
  }
}

TEST(IPAddressTest, SingleFamilyParsersTakeOnlyTheirOwnText) {
  struct Case {
    const char* in;
    bool v4, v6;
  };
  const Case cases[] = {
      {"192.0.2.1", true, false}, {"::ffff:192.0.2.1", false, true},
      {"::1", false, true},       {"01.2.3.4", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseIPv4(c.in).has_value(), c.v4);
    EXPECT_EQ(ParseIPv6(c.in).has_value(), c.v6);
    EXPECT_EQ(ParseIP(c.in).has_value(), c.v4 || c.v6);
  }
}

TEST(IPAddressTest, UnmapsOnlyMappedAddresses) {
  auto mapped = ParseIP("::ffff:203.0.113.7");
  ASSERT_TRUE(mapped && mapped->IsV4Mapped());
  auto v4 = mapped->Unmap();
  ASSERT_TRUE(v4 && v4->v4);
  // Equality covers all sixteen bytes and the v4 flag, so Unmap must leave the twelve unused bytes
  // zero.
  EXPECT_EQ(*v4, *ParseIP("203.0.113.7"));

  EXPECT_TRUE(ParseIP("203.0.113.7")->Unmap().has_value());
  // Near misses: no ffff marker, a wrong marker, a nonzero group in front of it, and an ordinary
  // IPv6 address.
  for (const char* in :
       {"::203.0.113.7", "::fffe:203.0.113.7", "1::ffff:203.0.113.7", "2001:db8::1"})
    EXPECT_FALSE(ParseIP(in)->Unmap().has_value()) << in;
}

TEST(IPAddressTest, Loopback) {
  for (const char* in : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.2", "0:0::1"})
    EXPECT_TRUE(ParseIP(in)->IsLoopback()) << in;
  for (const char* in :
       {"128.0.0.1", "0.0.0.0", "::", "::2", "::127.0.0.1", "1::1", "::ffff:10.0.0.1"})
    EXPECT_FALSE(ParseIP(in)->IsLoopback()) << in;

  for (const char* in : {"localhost", "LocalHost", "127.0.0.1", "::ffff:127.0.0.1", "::1"})
    EXPECT_TRUE(IsLoopbackHost(in)) << in;
  // The host is taken whole: brackets and zones are not stripped, and the short form "127.1" lacks
  // two parts.
  for (const char* in : {"localhost.example", "[::1]", "::1%lo", "127.1", "", "10.0.0.1"})
    EXPECT_FALSE(IsLoopbackHost(in)) << in;
}

}  // namespace
}  // namespace lumrik::base::ipaddr
