#include <gtest/gtest.h>

#include <set>

#include "base/json.hpp"
#include "launcher/internal/fingerprint/fingerprint.hpp"

namespace lumrik::fingerprint {
namespace {

using base::json::Json;

TEST(NormalizeArraysTest, FillsMissingArraysAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;  // the document, or the error text
  };
  const Case cases[] = {
      {"absent and null arrays become [], other types stay",
       R"({"pub_fp_items":{"web_rtc":{"mode":"x","local_ipv6s":null},"font":{"fonts":"abc"}},"internal_fp_items":{}})",
       R"({"internal_fp_items":{},"pub_fp_items":{"font":{"fonts":"abc"},"web_rtc":{"local_ips":[],"local_ipv6s":[],"mode":"x"}}})"},
      {"null parts are left alone",
       R"({"pub_fp_items":{"web_rtc":null,"font": null},"internal_fp_items":{"port_scan":null}})",
       R"({"internal_fp_items":{"port_scan":null},"pub_fp_items":{"web_rtc":null,"font":null}})"},
      {"unchanged sections keep their member order, compacted",
       "{\"pub_fp_items\": {\"b\": 1,\n \"a\": [1, 2]}, \"internal_fp_items\": {}}",
       R"({"internal_fp_items":{},"pub_fp_items":{"b":1,"a":[1,2]}})"},
      {"unknown members survive at every level",
       R"({"z":{"y":1,"x":2},"pub_fp_items":{"font":{"extra":{"b":1,"a":2}}},"internal_fp_items":{"port_scan":{},"media_devices":{"audio_inputs":[{"device_id":"d"}],"enable":true}}})",
       R"({"internal_fp_items":{"media_devices":{"audio_inputs":[{"device_id":"d"}],"audio_outputs":[],"enable":true,"video_inputs":[]},"port_scan":{"white_list":[]}},"pub_fp_items":{"font":{"extra":{"b":1,"a":2},"fonts":[]}},"z":{"y":1,"x":2}})"},
      {"the last of duplicate members wins",
       R"({"pub_fp_items":{},"internal_fp_items":1,"internal_fp_items":{"port_scan":{"white_list":["a"]}}})",
       R"({"internal_fp_items":{"port_scan":{"white_list":["a"]}},"pub_fp_items":{}})"},
      {"a part that is no object", R"({"pub_fp_items":{"web_rtc":1},"internal_fp_items":{}})",
       "fingerprint pub_fp_items.web_rtc must be a JSON object"},
      {"a part that is a list", R"({"pub_fp_items":{},"internal_fp_items":{"media_devices":[]}})",
       "fingerprint internal_fp_items.media_devices must be a JSON object"},
      {"missing section", R"({"pub_fp_items":{}})",
       "fingerprint internal_fp_items must be a JSON object"},
      {"null section", R"({"pub_fp_items":{},"internal_fp_items":null})",
       "fingerprint internal_fp_items must be a JSON object"},
      {"text section", R"({"pub_fp_items":"{}","internal_fp_items":{}})",
       "fingerprint pub_fp_items must be a JSON object"},
      {"null document", "null", "fingerprint must be a JSON object"},
      {"list document", "[]", "fingerprint must be a JSON object"},
      {"invalid JSON", R"({"pub_fp_items":)", "fingerprint must be a JSON object"},
      {"trailing data", R"({"pub_fp_items":{},"internal_fp_items":{}} {})",
       "fingerprint must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NormalizeArrays(c.in);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
  }
}

// Values the launcher only forwards keep their spelling: number literals, string
// escapes and the member order of objects it did not rebuild.
constexpr const char* kForwarded =
    R"({"n":[1.0,1e3,-0,12345678901234567890123,0.1000],"s":"\u00e9\/\"","u":"é","o":{"b":{"d":1,"c":2},"a":true}})";

TEST(NormalizeArraysTest, ForwardsUnknownMembersByteForByte) {
  std::string doc = std::string(R"({"pub_fp_items":{"font":{"x":)") + kForwarded +
                    R"(}},"internal_fp_items":{"user":)" + kForwarded + R"(},"top":)" + kForwarded +
                    "}";
  auto got = NormalizeArrays(doc);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, std::string(R"({"internal_fp_items":{"user":)") + kForwarded +
                      R"(},"pub_fp_items":{"font":{"fonts":[],"x":)" + kForwarded + R"(}},"top":)" +
                      kForwarded + "}");
}

TEST(ParseTest, ReadsBothSectionsIntoTheRecords) {
  auto fp = Parse(
      R"({"PUB_FP_ITEMS":{"Language":{"mode":"based_on_ip","value":"de"},"web_rtc":{"local_ips":["10.0.0.2"]},
      "resolution":{"screen_x":2560},"device_name":"","client_hints":{"mobile":true},"unknown":1},
    "internal_fp_items":{"canvas":{"mode":"noise","noise":5,"interval":3},"webgl":{"vendor":{"a":1}},
      "speech_synthesis":{"voices":[{"name":"v","default":true}]}},"extra":[]})");
  ASSERT_TRUE(fp) << fp.error().Text();
  const PublicItems& pub = fp->pub_fp_items;
  EXPECT_EQ(pub.language.mode, "based_on_ip");
  EXPECT_EQ(pub.language.value, "de");
  EXPECT_EQ(pub.web_rtc.local_ips, std::vector<std::string>{"10.0.0.2"});
  EXPECT_EQ(pub.resolution.screen_x, 2560);
  EXPECT_EQ(pub.device_name, std::optional<std::string>(""));
  ASSERT_TRUE(pub.client_hints);
  EXPECT_TRUE(pub.client_hints->mobile);
  const InternalItems& internal = fp->internal_fp_items;
  EXPECT_EQ(internal.canvas.noise, 5);
  EXPECT_EQ(internal.canvas.interval, std::optional<std::int64_t>(3));
  EXPECT_EQ(internal.webgl.vendor, Json::parse(R"({"a":1})"));
  ASSERT_EQ(internal.speech_synthesis.voices.size(), 1u);
  EXPECT_TRUE(internal.speech_synthesis.voices[0].is_default);
}

TEST(ParseTest, RefusesMissingSectionsAndWrongTypes) {
  const std::string must_contain =
      "profile fingerprint must contain pub_fp_items and internal_fp_items";
  struct Case {
    const char* in;
    bool wrapper_error;  // else the must-contain error
  };
  const Case cases[] = {
      {R"({"pub_fp_items":{}})", false},
      {R"({"pub_fp_items":{},"internal_fp_items":null})", false},
      {R"({"pub_fp_items":null,"internal_fp_items":{}})", false},
      {"null", false},
      {"{}", false},
      {"[]", true},
      {"\"text\"", true},
      {R"({"pub_fp_items":{})", true},
      {R"({"pub_fp_items":{"resolution":{"screen_x":"1"}},"internal_fp_items":{}})", true},
      {R"({"pub_fp_items":{"resolution":{"screen_x":1.5}},"internal_fp_items":{}})", true},
      {R"({"pub_fp_items":{"font":{"fonts":{}}},"internal_fp_items":{}})", true},
      {R"({"pub_fp_items":{},"internal_fp_items":{"restore_session":"yes"}})", true},
      {R"({"pub_fp_items":{},"internal_fp_items":[]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto fp = Parse(c.in);
    ASSERT_FALSE(fp);
    if (c.wrapper_error)
      EXPECT_TRUE(fp.error().Text().starts_with("parse profile fingerprint wrapper: "))
          << fp.error().Text();
    else
      EXPECT_EQ(fp.error().Text(), must_contain);
  }
}

constexpr const char* kDefaultPublicItems =
    R"({"system":"","browser_version":"","language":{"mode":"real","value":"zh-CN"},)"
    R"("locale":{"mode":"based_on_language"},"user_agent":"",)"
    R"("geo_location":{"mode":"real","lat":0,"lon":0,"accuracy":10},)"
    R"("time_zone":{"mode":"real","time_zone_name":""},)"
    R"("resolution":{"mode":"real","screen_x":1920,"screen_y":1080,"device_scale_factor":1},)"
    R"("web_rtc":{"mode":"altered","public_ip":"","public_ipv6":"","local_ips":[],"local_ipv6s":[]},)"
    R"("webgl_info":{"mode":"real","vendor":"","renderer":""},)"
    R"("webgpu":{"mode":"real","gpu_adapterinfo_vendor":"","gpu_adapterinfo_architecture":""},)"
    R"("navigator":{"do_not_track":"0","hardware_concurrency":0,"device_mem":0},)"
    R"("font":{"mode":"real","fonts":[]}})";

std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(DefaultFingerprintTest, HasTheTabledStructureAndRanges) {
  Random rng(2024);
  for (int i = 0; i < 200; ++i) {
    auto doc = NewDefaultFingerprint(rng);
    ASSERT_TRUE(doc);
    auto parsed = base::json::Parse(*doc);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(Keys(*parsed), (std::vector<std::string>{"internal_fp_items", "pub_fp_items"}));
    EXPECT_EQ(base::json::Encode((*parsed)["pub_fp_items"]), kDefaultPublicItems);

    const Json& in = (*parsed)["internal_fp_items"];
    ASSERT_EQ(Keys(in), (std::vector<std::string>{"user_id", "remarks", "startup_param", "os",
                                                  "restore_session", "canvas", "webgl", "audio",
                                                  "client_rects", "battery", "port_scan",
                                                  "speech_synthesis", "media_devices"}));
    EXPECT_EQ(in["os"], "Windows");
    EXPECT_EQ(in["restore_session"], true);
    EXPECT_EQ(Keys(in["canvas"]), (std::vector<std::string>{"mode", "noise"}));
    EXPECT_EQ(Keys(in["webgl"]), (std::vector<std::string>{"mode", "noise", "vendor", "renderer"}));
    EXPECT_TRUE(in["webgl"]["vendor"].is_null());
    EXPECT_TRUE(in["webgl"]["renderer"].is_null());
    for (const char* part : {"canvas", "webgl"}) {
      EXPECT_EQ(in[part]["mode"], "noise");
      ASSERT_TRUE(in[part]["noise"].is_number_integer());
      EXPECT_GE(in[part]["noise"].get<std::int64_t>(), 0);
      EXPECT_LE(in[part]["noise"].get<std::int64_t>(), 16777214);
    }
    EXPECT_EQ(base::json::Encode(in["audio"]), R"({"mode":"real","noise":0})");
    EXPECT_EQ(in["client_rects"]["enable"], true);
    for (const char* axis : {"noise_x", "noise_y"}) {
      double v = in["client_rects"][axis].get<double>();
      EXPECT_GE(v, 0.9999985);
      EXPECT_LT(v, 1.0000015);
    }
    const Json& battery = in["battery"];
    EXPECT_EQ(Keys(battery), (std::vector<std::string>{"masking", "charging", "level",
                                                       "charging_time", "discharging_time"}));
    ASSERT_TRUE(battery["level"].is_number_integer());
    EXPECT_GE(battery["level"].get<int>(), 0);
    EXPECT_LE(battery["level"].get<int>(), 99);
    EXPECT_EQ(battery["discharging_time"], -1);
    EXPECT_EQ(base::json::Encode(in["port_scan"]), R"({"defend":false,"white_list":[]})");
    EXPECT_EQ(base::json::Encode(in["speech_synthesis"]), R"({"enable":false})");
    const Json& devices = in["media_devices"];
    EXPECT_EQ(devices["enable"], true);
    EXPECT_EQ(devices["video_inputs"].size(), 1u);
    EXPECT_EQ(devices["audio_inputs"].size(), 3u);
    EXPECT_EQ(devices["audio_outputs"].size(), 3u);
    EXPECT_EQ(Keys(devices["video_inputs"][0]),
              (std::vector<std::string>{"device_id", "label", "group_id"}));

    // The default is a document every reader accepts.
    ASSERT_TRUE(Parse(*doc)) << *doc;
    ASSERT_TRUE(BuildRuntimeConfig(*doc, {"update-probe", "127.0.0.1", "Windows"}));
  }
}

TEST(DefaultFingerprintTest, SeededGeneratorsRepeatAndDefaultsMadeTogetherDiffer) {
  Random a(5), b(5);
  EXPECT_EQ(NewDefaultFingerprint(a).value(), NewDefaultFingerprint(b).value());

  // Made back to back from the process generator, well within one clock tick.
  std::set<std::string> noise;
  for (int i = 0; i < 8; ++i) {
    InternalItems items = NewInternalItems();
    noise.insert(std::to_string(items.canvas.noise) + "/" + std::to_string(items.webgl.noise));
  }
  EXPECT_EQ(noise.size(), 8u);
  EXPECT_NE(NewDefaultFingerprint().value(), NewDefaultFingerprint().value());
}

}  // namespace
}  // namespace lumrik::fingerprint
