#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "launcher/internal/fingerprint/fingerprint.hpp"

namespace lumrik::fingerprint {
namespace {

std::string Text(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Text(); }

TEST(BuildRuntimeConfigTest, NormalisesAndAddsTheEnvironment) {
  const char* in =
      R"({"zzz":{"k":2,"a":1},"env_info":{"name":"old","extra":1},)"
      R"("pub_fp_items":{"web_rtc":{"mode":"m"},"resolution":"not a record"},)"
      R"("internal_fp_items":{"port_scan":{"white_list":["b","a","b"," x ","\u00e9"],"defend":true},"os":"Windows"}})";
  EXPECT_EQ(
      Text(BuildRuntimeConfig(in, {"", "203.0.113.7", "Win<dows>"})),
      R"({"env_info":{"extra":1,"ip":"203.0.113.7","name":"","platform":"Win\u003cdows\u003e"},)"
      R"("internal_fp_items":{"os":"Windows","port_scan":{"defend":true,"white_list":["b","a","b"," x ","é"]}},)"
      R"("pub_fp_items":{"resolution":"not a record","web_rtc":{"local_ips":[],"local_ipv6s":[],"mode":"m"}},)"
      R"("zzz":{"k":2,"a":1}})");

  // A port_scan without white_list gets one; no port_scan stays without.
  EXPECT_EQ(
      Text(BuildRuntimeConfig(R"({"pub_fp_items":{},"internal_fp_items":{"port_scan":{}}})",
                              {" n ", "", ""})),
      R"({"env_info":{"ip":"","name":" n ","platform":""},"internal_fp_items":{"port_scan":{"white_list":[]}},"pub_fp_items":{}})");
  EXPECT_EQ(
      Text(BuildRuntimeConfig(R"({"pub_fp_items":{},"internal_fp_items":{}})", {"a", "b", "c"})),
      R"({"env_info":{"ip":"b","name":"a","platform":"c"},"internal_fp_items":{},"pub_fp_items":{}})");
}

TEST(BuildRuntimeConfigTest, RefusesMalformedDocuments) {
  struct Case {
    const char* in;
    const char*
        cause;  // after "invalid fingerprint configuration: "; a trailing '*' matches a prefix
  };
  const Case cases[] = {
      {"", "empty fingerprint"},
      {" \n\t\u00a0", "empty fingerprint"},
      {"null", "empty fingerprint"},
      {" null ", "empty fingerprint"},
      {"[1]", "parse browser fingerprint config: *"},
      {"{", "parse browser fingerprint config: *"},
      {R"({"internal_fp_items":{}})", "browser fingerprint config must contain pub_fp_items"},
      {R"({"pub_fp_items":{}})", "browser fingerprint config must contain internal_fp_items"},
      {R"({"pub_fp_items":null,"internal_fp_items":{}})",
       "browser fingerprint pub_fp_items must be a JSON object"},
      {R"({"pub_fp_items":{},"internal_fp_items":3})",
       "browser fingerprint internal_fp_items must be a JSON object"},
      {R"({"pub_fp_items":{"web_rtc":1},"internal_fp_items":{}})",
       "fingerprint pub_fp_items.web_rtc must be a JSON object"},
      {R"({"pub_fp_items":{},"internal_fp_items":{"port_scan":null}})",
       "browser fingerprint internal_fp_items.port_scan must be a JSON object"},
      {R"({"pub_fp_items":{},"internal_fp_items":{"port_scan":{"white_list":[1]}}})",
       "browser fingerprint internal_fp_items.port_scan.white_list must be an array of strings"},
      {R"({"pub_fp_items":{},"internal_fp_items":{"port_scan":{"white_list":["a",null]}}})",
       "browser fingerprint internal_fp_items.port_scan.white_list must be an array of strings"},
      {R"({"pub_fp_items":{},"internal_fp_items":{"port_scan":{"white_list":["a\u0000b"]}}})",
       "browser fingerprint internal_fp_items.port_scan.white_list must be an array of strings"},
      {R"({"pub_fp_items":{},"internal_fp_items":{"port_scan":{"white_list":"a"}}})",
       "browser fingerprint internal_fp_items.port_scan.white_list must be an array of strings"},
      {R"({"pub_fp_items":{},"internal_fp_items":{},"env_info":null})",
       "browser fingerprint env_info must be a JSON object"},
      {R"({"pub_fp_items":{},"internal_fp_items":{},"env_info":["x"]})",
       "browser fingerprint env_info must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = BuildRuntimeConfig(c.in, {"n", "1.2.3.4", "Windows"});
    ASSERT_FALSE(got) << *got;
    EXPECT_TRUE(got.error().Is(ErrInvalidConfiguration));
    std::string want = std::string("invalid fingerprint configuration: ") + c.cause;
    if (want.ends_with('*'))
      EXPECT_TRUE(got.error().Text().starts_with(want.substr(0, want.size() - 1)))
          << got.error().Text();
    else
      EXPECT_EQ(got.error().Text(), want);
  }
}

TEST(PolicyTest, FlagsOnlyTheExactMode) {
  auto policy = Policy(
      R"({"pub_fp_items":{"web_rtc":{"mode":"based_on_ip"},"geo_location":{"mode":"based_on_ip"},
      "time_zone":{"mode":" based_on_ip"},"language":{"mode":"Based_On_IP"}},"internal_fp_items":{}})");
  ASSERT_TRUE(policy) << policy.error().Text();
  EXPECT_EQ(*policy, (IPPolicy{.WebRTC = true, .GeoLocation = true}));
  EXPECT_TRUE(policy->Any());
  EXPECT_FALSE(IPPolicy{}.Any());
  EXPECT_EQ(Policy(R"({"pub_fp_items":{}})").error().Text(),
            "profile fingerprint must contain pub_fp_items and internal_fp_items");
}

std::string Doc(const char* pub) {
  return std::string(R"({"pub_fp_items":)") + pub +
         R"(,"internal_fp_items":{"x":1},"other":[1.50]})";
}
std::string Patched(const char* pub) {
  return std::string(R"({"internal_fp_items":{"x":1},"other":[1.50],"pub_fp_items":)") + pub + "}";
}

TEST(PatchForEnvironmentIPTest, FillsTheItemsThatFollowTheExitIP) {
  const char* webrtc =
      R"({"web_rtc":{"mode":"based_on_ip","public_ip":"old","local_ips":["10.0.0.2"],"z":1}})";
  struct Case {
    const char* name;
    std::string doc;
    IPMetadata meta;
    std::string want;
  };
  const Case cases[] = {
      {"IPv4 exit with public IPv6",
       Doc(webrtc),
       {.IP = "203.0.113.7", .PublicIPv6 = "2001:db8::1"},
       Patched(
           R"({"web_rtc":{"local_ips":["10.0.0.2"],"mode":"altered","public_ip":"203.0.113.7","public_ipv6":"2001:db8::1","z":1}})")},
      {"IPv6 exit alone, canonical",
       Doc(webrtc),
       {.IP = " 2001:DB8:0:0::5 "},
       Patched(
           R"({"web_rtc":{"local_ips":["10.0.0.2"],"mode":"altered","public_ip":"","public_ipv6":"2001:db8::5","z":1}})")},
      {"mapped exit is IPv4",
       Doc(webrtc),
       {.IP = "::ffff:203.0.113.7"},
       Patched(
           R"({"web_rtc":{"local_ips":["10.0.0.2"],"mode":"altered","public_ip":"203.0.113.7","public_ipv6":"","z":1}})")},
      {"IPv6 lookup replaces an IPv6 exit",
       Doc(webrtc),
       {.IP = "2001:db8::5", .PublicIPv6 = "2001:DB8::0:9"},
       Patched(
           R"({"web_rtc":{"local_ips":["10.0.0.2"],"mode":"altered","public_ip":"","public_ipv6":"2001:db8::9","z":1}})")},
      {"IPv6 lookup without exit address",
       Doc(webrtc),
       {.PublicIPv6 = "2001:db8::1"},
       Patched(
           R"({"web_rtc":{"local_ips":["10.0.0.2"],"mode":"altered","public_ip":"","public_ipv6":"2001:db8::1","z":1}})")},
      {"geo, time zone and language",
       Doc(R"({"geo_location":{"mode":"based_on_ip","accuracy":5},"time_zone":{"mode":"based_on_ip"},"language":{"mode":"based_on_ip","value":"zh-CN"},"font":{"fonts":[]}})"),
       {.CountryCode = "us",
        .Language = "en",
        .TimeZone = " America/New_York ",
        .Coordinates = GeoCoordinates{40.7128, -74.006}},
       Patched(
           R"({"font":{"fonts":[]},"geo_location":{"accuracy":100,"lat":40.7128,"lon":-74.006,"mode":"custom"},"language":{"mode":"real","value":"en-US"},"time_zone":{"mode":"custom","time_zone_name":"America/New_York"}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(PatchForEnvironmentIP(c.doc, c.meta)), c.want);
  }

  // Nothing follows the IP: the input comes back as it is, spacing included.
  std::string untouched =
      "{ \"pub_fp_items\": {\"language\": {\"mode\": \"Based_On_IP\"}}, \"internal_fp_items\": {} "
      "}";
  EXPECT_EQ(Text(PatchForEnvironmentIP(untouched, {})), untouched);
}

TEST(PatchForEnvironmentIPTest, RefusesIncompleteOrInvalidMetadata) {
  const std::string webrtc = Doc(R"({"web_rtc":{"mode":"based_on_ip"}})");
  const GeoCoordinates nowhere{0, 0};
  struct Case {
    std::string doc;
    IPMetadata meta;
    const char* want;  // after "environment IP metadata unavailable: "
  };
  const Case cases[] = {
      {webrtc, {.IP = "203.0.113.300"}, "IP lookup returned an invalid exit address"},
      {webrtc, {.IP = "fe80::1%eth0"}, "IP lookup returned an invalid exit address"},
      {webrtc,
       {.IP = "203.0.113.7", .PublicIPv6 = "203.0.113.8"},
       "IPv6 lookup returned an invalid address"},
      {webrtc,
       {.IP = "203.0.113.7", .PublicIPv6 = "::ffff:203.0.113.8"},
       "IPv6 lookup returned an invalid address"},
      {webrtc,
       {.IP = "203.0.113.7", .PublicIPv6 = "not an address"},
       "IPv6 lookup returned an invalid address"},
      {webrtc, {.IP = " ", .PublicIPv6 = "\t"}, "IP lookup returned no WebRTC exit address"},
      {Doc(R"({"geo_location":{"mode":"based_on_ip"}})"),
       {.IP = "203.0.113.7"},
       "IP lookup returned incomplete coordinates"},
      {Doc(R"({"time_zone":{"mode":"based_on_ip"},"web_rtc":{"mode":"real"}})"),
       {.IP = "203.0.113.7", .TimeZone = "   ", .Coordinates = nowhere},
       "IP lookup returned no time zone"},
      {Doc(R"({"language":{"mode":"based_on_ip"}})"),
       {.CountryCode = "US", .Language = " "},
       "IP lookup returned no language"},
      // The items are patched in order and the first failure ends the patch.
      {Doc(R"({"web_rtc":{"mode":"based_on_ip"},"time_zone":{"mode":"based_on_ip"}})"),
       {.IP = "x"},
       "IP lookup returned an invalid exit address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = PatchForEnvironmentIP(c.doc, c.meta);
    ASSERT_FALSE(got) << *got;
    EXPECT_TRUE(got.error().Is(ErrEnvironmentIPUnavailable));
    EXPECT_EQ(got.error().Text(), std::string("environment IP metadata unavailable: ") + c.want);
  }

  // A coordinate the encoder cannot write is refused rather than written as null.
  auto nan = PatchForEnvironmentIP(Doc(R"({"geo_location":{"mode":"based_on_ip"}})"),
                                   {.Coordinates = GeoCoordinates{std::nan(""), 1}});
  ASSERT_FALSE(nan);
  EXPECT_TRUE(nan.error().Text().starts_with("marshal environment IP fingerprint: "))
      << nan.error().Text();

  // A document that does not parse is reported as it is, without the metadata identity.
  auto bad = PatchForEnvironmentIP(R"({"pub_fp_items":{}})", {.IP = "203.0.113.7"});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(ErrEnvironmentIPUnavailable));
  EXPECT_EQ(bad.error().Text(),
            "profile fingerprint must contain pub_fp_items and internal_fp_items");
}

TEST(MergeKnownFieldsTest, OverlaysObjectsRecursively) {
  struct Case {
    const char* base;
    const char* overlay;
    const char* want;  // the document or the error text; '*' at the end matches a prefix
  };
  const Case cases[] = {
      {R"({"a":{"b":1,"c":2},"d":[1]})", R"({"a":{"b":3},"d":[]})",
       R"({"a":{"b":3,"c":2},"d":[]})"},
      {R"({"a":{"x":{"z":1,"y":2}},"keep":{"q":1,"p":2}})", R"({"a":{"x":{"y":3}},"new":"v"})",
       R"({"a":{"x":{"y":3,"z":1}},"keep":{"q":1,"p":2},"new":"v"})"},
      {R"({"a":{"b":1}})", R"({"a":null})", R"({"a":null})"},
      {R"({"a":"text"})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
      {R"({"a":{"b":1}})", R"({"a":[{"c":2}]})", R"({"a":[{"c":2}]})"},
      {" {\"a\" : 1} ", "{}", R"({"a":1})"},
      {"[1]", "{}", "original fingerprint must be a JSON object"},
      {"", "{}", "original fingerprint must be a JSON object"},
      {"{", "{}", "parse original fingerprint: *"},
      {"{}", "null", "normalized fingerprint must be a JSON object"},
      {"{}", "{\"a\":}", "parse normalized fingerprint: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.overlay);
    std::string got = Text(MergeKnownFields(c.base, c.overlay));
    std::string want = c.want;
    if (want.ends_with('*'))
      EXPECT_TRUE(got.starts_with("error: " + want.substr(0, want.size() - 1))) << got;
    else
      EXPECT_EQ(got, want.starts_with("{") ? want : "error: " + want);
  }
}

}  // namespace
}  // namespace lumrik::fingerprint
