#include "launcher/internal/frontendbridge/fingerprintprep.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/scratch_dir_test.hpp"
#include "launcher/internal/environment/environment.hpp"
#include "testing/iplookup/iplookup_standin.hpp"

namespace lumrik::frontendbridge {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kExit = "203.0.113.7";
constexpr const char* kKey = "k3y";

json Services() { return standin::BerlinExitScript(kExit, kKey); }

// A document with the four IP-driven modes, a member no record knows, and the locale.
std::string Document(const std::string& webrtc, const std::string& geo, const std::string& tz,
                     const std::string& lang, const json& locale = json::object()) {
  json doc = {{"pub_fp_items",
               {{"web_rtc", {{"mode", webrtc}, {"public_ip", "10.0.0.1"}}},
                {"geo_location", {{"mode", geo}}},
                {"time_zone", {{"mode", tz}}},
                {"language", {{"mode", lang}, {"value", "en-US"}}},
                {"locale", locale},
                {"unknown_part", {{"kept", true}}}}},
              {"internal_fp_items", {{"speech_synthesis", {{"enable", true}}}}},
              {"top_level_extra", 1}};
  return doc.dump();
}

profile::BrowserLaunchConfig Launch(std::string document) {
  profile::BrowserLaunchConfig l;
  l.Profile.UUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  l.Profile.Fingerprint.text = std::move(document);
  l.EnvInfo = {"Shop", "10.1.1.1", "Windows"};
  return l;
}

class FingerprintPrepTest : public ::testing::Test {
 protected:
  FingerprintPrepTest() : services(Services()) {
    // The system proxy route, with settings that choose no proxy: straight to loopback.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"})
      ::unsetenv(v);
    ::setenv("LOCALAPPDATA", appdata.path.c_str(), 1);
    settings.IPDataAPIKey = std::string(" ") + kKey + " ";
    settings.IPData = std::make_shared<IPDataSDKClient>(
        IPLookupEndpoints{services.IPDataURL(), services.OlmeroURL(), services.IPv6URL()});
    settings.IPv6 = std::make_shared<IpifyIPv6Client>(services.IPv6URL());
  }

  base::testsupport::ScratchDir appdata{"fpprep"};
  standin::IPLookupStandIn services;
  EnvironmentIPFingerprintSettings settings;
};

// The IP step: which parts follow the exit address, and what they become.
TEST_F(FingerprintPrepTest, IPPatchTable) {
  struct Case {
    const char* name;
    std::string document;
    json script;  // merged over the services' script
    std::optional<portvane::ProxyChannel> channel;
    std::size_t requests;  // to all three services
    json patched;          // members of pub_fp_items, or
    std::string error;     // the start of the error's text
    bool ipUnavailable = false;
  };
  const std::string ip = "based_on_ip";
  const json olmeroFails = {{"body_json", {{"code", 500}, {"data", nullptr}}}};
  const Case cases[] = {
      {"nothing follows the IP",
       Document("real", "Based_On_IP", "custom", ""),
       {},
       {},
       0,
       {{"web_rtc", {{"mode", "real"}, {"public_ip", "10.0.0.1"}}}},
       ""},
      {"everything follows the IP",
       Document(ip, ip, ip, ip),
       {},
       {},
       2,
       {{"web_rtc", {{"mode", "altered"}, {"public_ip", kExit}, {"public_ipv6", "2001:db8::7"}}},
        {"geo_location", {{"mode", "custom"}, {"lat", 52.52}, {"lon", 13.4}, {"accuracy", 100}}},
        {"time_zone", {{"mode", "custom"}, {"time_zone_name", "Europe/Berlin"}}},
        {"language", {{"mode", "real"}, {"value", "de-DE"}}},
        {"unknown_part", {{"kept", true}}}},
       ""},
      {"a failed IPv6 echo leaves public_ipv6 empty",
       Document(ip, "", "", ""),
       {{"ipify", {{"status", 500}, {"body", "{}"}}}},
       {},
       2,
       {{"web_rtc", {{"mode", "altered"}, {"public_ip", kExit}, {"public_ipv6", ""}}}},
       ""},
      {"no time zone anywhere",
       Document("", "", ip, ""),
       {{"ipdata_omit", {"time_zone"}}, {"olmero_omit", {"time_zone"}}},
       {},
       2,
       nullptr,
       "apply environment IP metadata route=local_or_system_proxy policy[web_rtc=false "
       "geo_location=false time_zone=true language=false] metadata[ip=true public_ipv6=false "
       "country_code=true language=true time_zone=false coordinates=true]: environment IP "
       "metadata unavailable",
       true},
      {"both services refuse",
       Document("", ip, "", ""),
       {{"api_key", "other"}, {"olmero", olmeroFails}},
       {},
       2,
       nullptr,
       "environment IP metadata unavailable: route=local_or_system_proxy policy[web_rtc=false "
       "geo_location=true time_zone=false language=false]: lookup environment IP metadata: IP "
       "metadata providers failed: ipdata: ",
       true},
      {"a channel that leads nowhere",
       Document("", "", "", ip),
       {},
       portvane::ProxyChannel{"c", "127.0.0.1", 1},
       0,
       nullptr,
       "environment IP metadata unavailable: route=environment_proxy policy[web_rtc=false "
       "geo_location=false time_zone=false language=true]: lookup environment IP metadata: ",
       true},
      {"no internal items",
       json{{"pub_fp_items", {{"time_zone", {{"mode", ip}}}}}, {"internal_fp_items", nullptr}}
           .dump(),
       {},
       {},
       0,
       nullptr,
       "profile fingerprint must contain pub_fp_items and internal_fp_items"},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json script = Services();
    if (c.script.is_object()) script.merge_patch(c.script);
    services.SetScript(script);
    auto got = ApplyEnvironmentIPFingerprint(base::Context::Background(), settings,
                                             Launch(c.document), c.channel);
    const std::size_t requests = services.Requests().size();
    EXPECT_EQ(requests - seen, c.requests);
    seen = requests;
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Text().starts_with(c.error)) << got.error().Text();
      EXPECT_EQ(got.error().Is(fingerprint::ErrEnvironmentIPUnavailable), c.ipUnavailable);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    const json doc = json::parse(got->Profile.Fingerprint.text);
    for (const auto& [member, value] : c.patched.items())
      EXPECT_EQ(doc["pub_fp_items"][member], value) << member;
    EXPECT_EQ(doc["top_level_extra"], 1);
    EXPECT_EQ(got->EnvInfo.IP, c.requests ? kExit : "10.1.1.1");
  }
}

TEST(FingerprintPrep, LocaleStepTable) {
  struct Case {
    json locale;
    json want;  // the locale afterwards
  };
  const Case cases[] = {
      {json::object(), {{"mode", "based_on_language"}, {"value", "de-DE"}}},
      {{{"mode", " Based-On Language "}, {"value", "x"}},
       {{"mode", "based_on_language"}, {"value", "de-DE"}}},
      {{{"mode", "real"}}, {{"mode", "real"}}},
      {{{"mode", "custom"}, {"value", "ja-JP"}}, {{"mode", "custom"}, {"value", "ja-JP"}}},
  };
  for (const auto& c : cases) {
    json doc = json::parse(Document("", "", "", "", c.locale));
    doc["pub_fp_items"]["language"]["value"] = " de-DE ";
    profile::BrowserEnvironmentConfig p;
    p.Fingerprint.text = doc.dump();
    auto got = ApplyEnvironmentLanguageFingerprint(p);
    ASSERT_TRUE(got) << got.error().Text();
    const json out = json::parse(got->Fingerprint.text);
    EXPECT_EQ(out["pub_fp_items"]["locale"], c.want) << c.locale.dump();
    EXPECT_EQ(out["pub_fp_items"]["unknown_part"], doc["pub_fp_items"]["unknown_part"]);
  }
  for (auto [doc, error] :
       {std::pair{R"({"internal_fp_items":{}})", "profile fingerprint must contain pub_fp_items"},
        {R"({"pub_fp_items":{}})", "profile fingerprint must contain internal_fp_items"},
        {"", "parse profile fingerprint wrapper: unexpected end of JSON input"}}) {
    profile::BrowserEnvironmentConfig p;
    p.Fingerprint.text = doc;
    auto got = ApplyEnvironmentLanguageFingerprint(p);
    ASSERT_FALSE(got) << doc;
    EXPECT_EQ(got.error().Text(), error);
  }
}

TEST(FingerprintPrep, VoicesFollowTheLanguage) {
  json doc = json::parse(Document("", "", "", ""));
  doc["pub_fp_items"]["language"]["value"] = "de-DE";
  doc["internal_fp_items"]["speech_synthesis"]["voices"] = {{{"name", "old"}}};
  profile::BrowserEnvironmentConfig p;
  p.Fingerprint.text = doc.dump();
  auto got = ApplySpeechSynthesisVoices(p);
  ASSERT_TRUE(got) << got.error().Text();
  const json speech = json::parse(got->Fingerprint.text)["internal_fp_items"]["speech_synthesis"];
  EXPECT_EQ(speech["enable"], true);
  const json& voices = speech["voices"];
  EXPECT_EQ(voices.size(), fingerprint::SpeechSynthesisVoicesForLocale("").size());
  std::vector<std::string> defaults;
  for (const auto& v : voices) {
    EXPECT_EQ(v["default"], v["localService"]);
    EXPECT_FALSE(v["voiceURI"].get<std::string>().empty());
    if (v["default"] == true) defaults.push_back(v["lang"]);
  }
  EXPECT_EQ(defaults, std::vector<std::string>{"de-DE"});
}

// The switches follow the document; only language switches are ever removed.
TEST(FingerprintPrep, LanguageSwitchTable) {
  using Args = std::vector<std::string>;
  const std::string proxy = "--proxy-server=socks5://127.0.0.1:40001";
  struct Case {
    const char* name;
    std::string language;
    json locale;
    Args in;
    Args want;
  };
  const Case cases[] = {
      {"real locale: no --lang",
       "en-US",
       {{"mode", "real"}},
       {"--lang=fr-FR", "--accept-lang", "de", "--disable-gpu"},
       {"de", "--disable-gpu", "--accept-lang=en-US"}},
      {"a bare --lang never takes the proxy switch with it",
       "en-US",
       json::object(),
       {"--lang", proxy},
       {proxy, "--lang=en-US", "--accept-lang=en-US"}},
      {"based on language, in another spelling",
       " en-US ",
       {{"mode", "Based-On-Language"}},
       {"--accept-lang=fr", "--LANG=kept"},
       {"--LANG=kept", "--lang=en-US", "--accept-lang=en-US"}},
      {"custom locale",
       "en-US",
       {{"mode", "custom"}, {"value", " ja-JP "}},
       {proxy},
       {proxy, "--lang=ja-JP", "--accept-lang=en-US"}},
      {"no language at all leaves the list",
       "",
       {{"mode", "real"}},
       {"--lang", "x", "--accept-lang=fr"},
       {"--lang", "x", "--accept-lang=fr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = json::parse(Document("", "", "", "", c.locale));
    doc["pub_fp_items"]["language"]["value"] = c.language;
    profile::BrowserEnvironmentConfig p;
    p.Fingerprint.text = doc.dump();
    auto got = AppendEnvironmentLanguageArgs(c.in, p);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FingerprintPrep, RuntimeConfiguration) {
  for (const char* empty : {"", "  ", "null"}) {
    auto got = BuildBrowserFingerprintConfig(Launch(empty));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "environment service returned empty fingerprint");
    const auto* e = got.error().As<environment::Error>();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Status, 502);
  }
  // Without an address of its own the environment takes the document's public IP.
  auto launch = Launch(Document("", "", "", ""));
  launch.EnvInfo.IP = " ";
  auto got = BuildBrowserFingerprintConfig(launch);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(json::parse(*got)["env_info"],
            (json{{"ip", "10.0.0.1"}, {"name", "Shop"}, {"platform", "Windows"}}));
}

}  // namespace
}  // namespace lumrik::frontendbridge
