/*
 * Exercises LoadConfig and ValidateChannel through real files, the way a start of the program
 * would use them. The fixture gives each test its own directory and a clean environment, Write
 * puts a document there as config.json and Load reads it back. Channel rules are tested by
 * patching one valid document per channel and comparing the exact error text; the other tests
 * cover defaults, merging, duration bounds, refusals and the key taken from the environment. Most
 * are tables whose rows carry a document and the expected outcome.
 */
#include "launcher/internal/appconfig/appconfig.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace lumrik::appconfig {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Passed explicitly to each ValidateChannel call, so the expected texts do not depend on the
// production host that the build was configured with.
constexpr std::string_view kProductionHost = "app.lumrik.example";
// Only its form counts here: ValidateChannel wants padded, standard Base64 that decodes to 32
// bytes, and no signature is checked. The bad keys in the table differ from it in length, padding
// or alphabet.
constexpr std::string_view kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The smallest document that passes every stable rule, updates included. The doubled braces are
// fmt escapes for single ones; the lone pair receives the key. A row that wants one failure
// changes one member of it.
Json StableDoc() {
  return Json::parse(fmt::format(R"({{
    "channel": "stable", "app_name": "Lumrik", "app_url": "https://app.lumrik.example",
    "http_service_address": "127.0.0.1:18765",
    "update": {{"enabled": true, "manifest_url": "https://updates.lumrik.example/stable/v2/latest.json",
                "manifest_public_key": "{}"}}}})",
                                 kKey32));
}

// Has no "update" object, so updates stay off by default and neither manifest nor key is needed. A
// row that tests those must turn updates on itself.
Json TestDoc() {
  return Json::parse(R"({
    "channel": "test", "app_name": "Lumrik Test", "app_url": "https://staging.lumrik.example/app",
    "http_service_address": "127.0.0.1:18766"})");
}

// Every test works on files below dir_, and LoadConfig also reads the process environment, so both
// are reset around each test.
class AppconfigTest : public ::testing::Test {
 protected:
  // The process id and test name make the directory unique, so test processes running side by side
  // do not overwrite each other's config.json. IPDATA_API_KEY is removed because a value set on
  // the machine would replace the one in the documents.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("appconfig_test_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    ::unsetenv("IPDATA_API_KEY");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before the path is returned. Binary mode keeps the bytes as given. Each call replaces the
  // previous config.json, which lets a loop reuse the name.
  fs::path Write(std::string_view text) {
    const fs::path path = dir_ / "config.json";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Goes through the file on purpose, so that reading, decoding and the later steps of LoadConfig
  // all take part.
  base::Result<Config> Load(std::string_view text, Config* partial = nullptr) {
    return LoadConfig(Write(text), partial);
  }

  fs::path dir_;
};

// The documents as an installer writes them, through LoadConfig, against each channel.
TEST_F(AppconfigTest, ChannelChecksGiveExactTexts) {
  // A row pairs a whole document with the channel the executable is supposed to have; the two may
  // disagree, which is itself one of the cases.
  struct Case {
    const char* what;
    Json doc;
    std::string_view channel;
    std::string_view error;  // empty: valid
  };
  // A merge patch changes only the members it names, at every depth: {"update":{"enabled":false}}
  // keeps the manifest address and key of StableDoc. Lists are replaced whole, and null would
  // remove a member.
  auto stable = [](std::string_view patch) {
    Json doc = StableDoc();
    doc.merge_patch(Json::parse(patch));
    return doc;
  };
  // Patches a fresh TestDoc each time, so rows cannot affect one another.
  auto test = [](std::string_view patch) {
    Json doc = TestDoc();
    doc.merge_patch(Json::parse(patch));
    return doc;
  };
  // These texts are compared in full, so a reworded message in ValidateChannel has to be changed
  // here as well.
  constexpr std::string_view kAppURL =
      "config app_url must be an absolute HTTPS URL without credentials, query or fragment";
  // Spells out the address built from kProductionHost; the two must be changed together.
  constexpr std::string_view kProduction = "production app_url must be https://app.lumrik.example";
  constexpr std::string_view kManifest =
      "update manifest_url must be an absolute HTTPS URL ending in /latest.json";
  constexpr std::string_view kKey =
      "update manifest_public_key must be a Base64 Ed25519 public key";
  constexpr std::string_view kTestProd = "test client must not use the production app_url";
  // ValidateChannel stops at its first failure, so the order of its checks shows in this table.
  // The stable document in a test build also has the wrong app name and bridge address, yet the
  // channel mismatch is expected. Likewise "production with port" is a proper HTTPS address and
  // passes the app_url form check, so it gets the production text, while plain http to the same
  // host fails the earlier form check.
  const Case cases[] = {
      {"stable as shipped", StableDoc(), "stable", ""},
      {"production address with slash", stable(R"({"app_url":"https://app.lumrik.example/"})"),
       "stable", ""},
      {"scheme in capitals", stable(R"({"app_url":"HTTPS://app.lumrik.example"})"), "stable", ""},
      {"only the production origin",
       stable(R"({"http_allowed_origins":["https://app.lumrik.example"]})"), "stable", ""},
      {"unknown channel", StableDoc(), "beta", R"(unknown release channel "beta")"},
      {"empty document", Json::object(), "stable",
       R"(config channel "" does not match executable channel "stable"; reinstall the matching package)"},
      {"channel case", stable(R"({"channel":"Stable"})"), "stable",
       R"(config channel "Stable" does not match executable channel "stable"; reinstall the matching package)"},
      {"stable config in a test build", StableDoc(), "test",
       R"(config channel "stable" does not match executable channel "test"; reinstall the matching package)"},
      {"app name of the other channel", stable(R"({"app_name":"Lumrik Test"})"), "stable",
       "config app_name or http_service_address does not match release channel"},
      {"bridge address of the other channel",
       stable(R"({"http_service_address":"127.0.0.1:18766"})"), "stable",
       "config app_name or http_service_address does not match release channel"},
      {"leading blank", stable(R"({"app_url":" https://app.lumrik.example"})"), "stable", kAppURL},
      {"plain http", stable(R"({"app_url":"http://app.lumrik.example"})"), "stable", kAppURL},
      {"credentials", stable(R"({"app_url":"https://u:p@app.lumrik.example"})"), "stable", kAppURL},
      {"query", stable(R"({"app_url":"https://app.lumrik.example/?a=1"})"), "stable", kAppURL},
      {"empty query", stable(R"({"app_url":"https://app.lumrik.example/?"})"), "stable", kAppURL},
      {"fragment", stable(R"({"app_url":"https://app.lumrik.example/#top"})"), "stable", kAppURL},
      {"no host", stable(R"({"app_url":"https:///app"})"), "stable", kAppURL},
      {"relative", stable(R"({"app_url":"app.lumrik.example"})"), "stable", kAppURL},
      {"production with port", stable(R"({"app_url":"https://app.lumrik.example:443"})"), "stable",
       kProduction},
      {"production with path", stable(R"({"app_url":"https://app.lumrik.example/app"})"), "stable",
       kProduction},
      {"production in capitals", stable(R"({"app_url":"https://APP.LUMRIK.EXAMPLE"})"), "stable",
       kProduction},
      {"other host", stable(R"({"app_url":"https://staging.lumrik.example"})"), "stable",
       kProduction},
      {"origin with slash", stable(R"({"http_allowed_origins":["https://app.lumrik.example/"]})"),
       "stable", R"(production Origin is not allowed: "https://app.lumrik.example/")"},
      {"second origin in capitals",
       stable(
           R"({"http_allowed_origins":["https://app.lumrik.example","HTTPS://APP.lumrik.example"]})"),
       "stable", R"(production Origin is not allowed: "HTTPS://APP.lumrik.example")"},
      {"updates off in production", stable(R"({"update":{"enabled":false}})"), "stable",
       "production automatic updates must be configured and enabled"},
      {"manifest with several segments",
       stable(R"({"update":{"manifest_url":"https://u.example/a/b/c/latest.json"}})"), "stable",
       ""},
      {"manifest with query",
       stable(R"({"update":{"manifest_url":"https://u.example/latest.json?x=1"}})"), "stable",
       kManifest},
      {"manifest over http",
       stable(R"({"update":{"manifest_url":"http://u.example/latest.json"}})"), "stable",
       kManifest},
      {"manifest other file",
       stable(R"({"update":{"manifest_url":"https://u.example/latest.json.sig"}})"), "stable",
       kManifest},
      {"manifest missing", stable(R"({"update":{"manifest_url":""}})"), "stable", kManifest},
      {"key of 31 bytes",
       stable(
           R"({"update":{"manifest_public_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="}})"),
       "stable", kKey},
      {"key of 33 bytes",
       stable(
           R"({"update":{"manifest_public_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"}})"),
       "stable", kKey},
      {"key without padding",
       stable(
           R"({"update":{"manifest_public_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"}})"),
       "stable", kKey},
      {"key in URL alphabet",
       stable(
           R"({"update":{"manifest_public_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd_h8="}})"),
       "stable", kKey},
      {"test as shipped", TestDoc(), "test", ""},
      {"test ignores update settings when off",
       test(R"({"update":{"enabled":false,"manifest_url":"http://x","manifest_public_key":"!"}})"),
       "test", ""},
      {"test may list any origin", test(R"({"http_allowed_origins":["http://localhost:3000"]})"),
       "test", ""},
      {"test on production host", test(R"({"app_url":"https://app.lumrik.example"})"), "test",
       kTestProd},
      {"test on production host with port and case",
       test(R"({"app_url":"https://App.Lumrik.Example:8443/x"})"), "test", kTestProd},
      {"test on production host with root dot",
       test(R"({"app_url":"https://app.lumrik.example./"})"), "test", kTestProd},
      {"test with updates and a bad key",
       test(
           R"({"update":{"enabled":true,"manifest_url":"https://u.example/test/latest.json","manifest_public_key":"AA=="}})"),
       "test", kKey},
      {"test app url with query", test(R"({"app_url":"https://staging.lumrik.example/?x"})"),
       "test", kAppURL},
      // Plain HTTP only to loopback stand-ins, and only in a test build.
      {"test over http to loopback", test(R"({"app_url":"http://127.0.0.1:5000"})"), "test", ""},
      {"test over http to localhost", test(R"({"app_url":"http://localhost:5000/app"})"), "test",
       ""},
      {"test over http to IPv6 loopback", test(R"({"app_url":"http://[::1]:5000"})"), "test", ""},
      {"test over http elsewhere", test(R"({"app_url":"http://staging.lumrik.example"})"), "test",
       kAppURL},
      {"test over http to a loopback-looking name",
       test(R"({"app_url":"http://127.0.0.1.example.com"})"), "test", kAppURL},
      {"stable over http to loopback", stable(R"({"app_url":"http://127.0.0.1:5000"})"), "stable",
       kAppURL},
      {"test manifest over http to loopback",
       test(fmt::format(
           R"({{"update":{{"enabled":true,"manifest_url":"http://127.0.0.1:7000/test/latest.json","manifest_public_key":"{}"}}}})",
           kKey32)),
       "test", ""},
      {"stable manifest over http to loopback",
       stable(R"({"update":{"manifest_url":"http://127.0.0.1:7000/stable/latest.json"}})"),
       "stable", kManifest},
      {"test lookups on loopback",
       test(
           R"({"test_ip_lookup":{"ipdata_url":"http://127.0.0.1:1/","olmero_url":"http://localhost:2/api/query","ipv6_url":"https://v6.example/?format=json"}})"),
       "test", ""},
      {"test lookups elsewhere over http",
       test(
           R"({"test_ip_lookup":{"ipdata_url":"http://ipdata.example/","olmero_url":"http://127.0.0.1:2/","ipv6_url":"http://127.0.0.1:3/"}})"),
       "test",
       "config test_ip_lookup addresses must be absolute HTTPS URLs, or HTTP to a loopback host, "
       "without credentials"},
      {"test lookups missing one",
       test(
           R"({"test_ip_lookup":{"ipdata_url":"http://127.0.0.1:1/","olmero_url":"http://127.0.0.1:2/"}})"),
       "test",
       "config test_ip_lookup addresses must be absolute HTTPS URLs, or HTTP to a loopback host, "
       "without credentials"},
      {"stable with test lookups",
       stable(
           R"({"test_ip_lookup":{"ipdata_url":"https://a.example/","olmero_url":"https://b.example/","ipv6_url":"https://c.example/"}})"),
       "stable", "config test_ip_lookup is only allowed in the test channel"},
  };
  // Every document here must load, including those the channel refuses: LoadConfig judges only
  // what holds for both channels. An app_url with a leading blank loads, for instance, and is
  // turned down by ValidateChannel.
  for (const auto& c : cases) {
    auto cfg = Load(c.doc.dump());
    // Must be an ASSERT, since the next step dereferences cfg.
    ASSERT_TRUE(cfg) << c.what << ": " << cfg.error().Text();
    auto checked = ValidateChannel(*cfg, c.channel, kProductionHost);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that succeeded.
      EXPECT_TRUE(checked) << c.what << ": " << checked.error().Text();
    } else {
      // Stops before error() is read from a result that holds no error.
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error().Text(), c.error) << c.what;
    }
  }
}

// Pins the built-in values, and shows that loading them succeeds although no channel accepts them
// as they are.
TEST_F(AppconfigTest, MissingFileGivesUncheckedDefaults) {
  // Calls LoadConfig directly, because Load would create the file first.
  auto cfg = LoadConfig(dir_ / "absent.json");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Channel, "");
  EXPECT_EQ(cfg->AppName, "PWA App");
  EXPECT_EQ(cfg->AppURL, "https://placeholder.lumrik.invalid");
  EXPECT_EQ(cfg->BrowserEnvironmentArgs,
            (std::vector<std::string>{"--no-first-run", "--remote-debugging-port=0",
                                      "--disable-features=Translate"}));
  EXPECT_TRUE(cfg->HTTPServiceEnabled);
  EXPECT_EQ(cfg->HTTPServiceAddress, "127.0.0.1:18765");
  EXPECT_EQ(cfg->Environment.size(), 3u);
  EXPECT_EQ(cfg->EnvironmentIPFingerprint.TimeoutMS, 5000);
  EXPECT_EQ(cfg->Update.CheckIntervalMinutes, 360);
  EXPECT_FALSE(cfg->CenterDisplayIndex);
  // The default Channel is empty and matches neither name, so an install without config.json loads
  // but cannot pass the channel check.
  for (std::string_view channel : {"stable", "test"}) {
    EXPECT_EQ(
        ValidateChannel(*cfg, channel, kProductionHost).error().Text(),
        fmt::format(
            R"(config channel "" does not match executable channel "{}"; reinstall the matching package)",
            channel));
  }
  // Three members are enough for the test channel: the default address is HTTPS with a host other
  // than kProductionHost, and updates are off by default. The same address would fail the stable
  // rules.
  Config defaults;
  defaults.Channel = "test";
  defaults.AppName = "Lumrik Test";
  defaults.HTTPServiceAddress = "127.0.0.1:18766";
  EXPECT_TRUE(ValidateChannel(defaults, "test", kProductionHost))
      << "the placeholder is not the production address";
}

// Shows how each kind of member combines with its default: texts and numbers are overwritten, maps
// and nested objects are merged, lists are replaced, and null depends on the type.
TEST_F(AppconfigTest, DecodingOverTheDefaults) {
  // One document covers several rules at once: a name repeated in other case, an unknown member
  // with nested content, a partly filled "update" object, and nulls for a text and a flag.
  auto cfg = Load(R"({
    "APP_NAME": "first", "app_name": "second",
    "unknown_member": {"deep": [1, 2]},
    "environment": {"EXTRA": "1", "GOOGLE_API_KEY": "key"},
    "update": {"enabled": true, "check_interval_minutes": -5, "request_timeout_seconds": 0},
    "environment_ip_fingerprint": {"timeout_ms": 1},
    "center_display_index": 2,
    "app_url": null, "center_window": null})");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->AppName, "second") << "names match without case and the last duplicate wins";
  // Three defaults plus EXTRA make four entries. GOOGLE_API_KEY takes the file's value, and the
  // two that the file does not name survive.
  EXPECT_EQ(cfg->Environment,
            (std::map<std::string, std::string>{{"EXTRA", "1"},
                                                {"GOOGLE_API_KEY", "key"},
                                                {"GOOGLE_DEFAULT_CLIENT_ID", "no"},
                                                {"GOOGLE_DEFAULT_CLIENT_SECRET", "no"}}));
  EXPECT_TRUE(cfg->Update.Enabled);
  // The file's -5 and, below, its 0 are decoded first and then replaced by LoadConfig's bounds
  // step; the apply delay is not in the file and keeps its default.
  EXPECT_EQ(cfg->Update.CheckIntervalMinutes, 360);
  EXPECT_EQ(cfg->Update.RequestTimeoutSeconds, 30);
  EXPECT_EQ(cfg->Update.MandatoryApplyDelaySeconds, 10)
      << "a nested object changes only what it names";
  // There is no lower limit beyond being positive, so one millisecond is kept.
  EXPECT_EQ(cfg->EnvironmentIPFingerprint.TimeoutMS, 1);
  EXPECT_EQ(cfg->CenterDisplayIndex, 2);
  EXPECT_EQ(cfg->AppURL, std::string(kDefaultAppURL)) << "null leaves a text unchanged";

  // Null empties a map, a list and an optional, unlike the text above, which it leaves alone. This
  // is how a file can drop the default browser arguments or environment entries.
  auto cleared = Load(R"({"environment": null, "browser_environment_additional_args": null,
                          "http_allowed_origins": ["a"], "center_display_index": null})");
  ASSERT_TRUE(cleared) << cleared.error().Text();
  EXPECT_TRUE(cleared->Environment.empty());
  EXPECT_TRUE(cleared->BrowserEnvironmentArgs.empty());
  // The origin "a" is no address, but LoadConfig does not examine origins; that is left to the
  // stable rules.
  EXPECT_EQ(cleared->HTTPAllowedOrigins, std::vector<std::string>{"a"});
  EXPECT_FALSE(cleared->CenterDisplayIndex);

  // If lists were appended to, the three default arguments would still be there.
  auto replaced = Load(R"({"browser_environment_additional_args": []})");
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->BrowserEnvironmentArgs.empty()) << "a list replaces the defaults whole";
}

// Durations that would overflow a clock conversion (and abort a sanitised build) are held
// at their bounds; absent or non-positive ones take the defaults.
TEST_F(AppconfigTest, DurationsAreBounded) {
  // The expected columns follow the order in which LoadConfig bounds the values: timeout, check
  // interval, request timeout, apply delay.
  struct Case {
    std::string_view doc;
    std::int64_t timeout_ms, interval_minutes, request_seconds, apply_delay_seconds;
  };
  // The rows take the largest 64-bit value, then values at or below zero with the apply delay left
  // out, then the exact limits. The last row shows that the limits themselves are allowed: 10 * 60
  // * 1000 is 600000 ms and 30 * 24 * 60 is 43200 minutes.
  const Case cases[] = {
      {R"({"environment_ip_fingerprint": {"timeout_ms": 9223372036854775807},
           "update": {"check_interval_minutes": 9223372036854775807,
                      "request_timeout_seconds": 9223372036854775807,
                      "mandatory_apply_delay_seconds": 9223372036854775807}})",
       kMaxTimeoutMS, kMaxCheckIntervalMinutes, kMaxRequestTimeoutSeconds,
       kMaxMandatoryApplyDelaySeconds},
      {R"({"environment_ip_fingerprint": {"timeout_ms": -9223372036854775808},
           "update": {"check_interval_minutes": 0, "request_timeout_seconds": -1}})",
       5000, 360, 30, 10},
      {R"({"environment_ip_fingerprint": {"timeout_ms": 600000},
           "update": {"check_interval_minutes": 43200, "request_timeout_seconds": 3600,
                      "mandatory_apply_delay_seconds": 86400}})",
       600000, 43200, 3600, 86400},
  };
  // The longest interval, 43200 minutes, is 2592000 seconds or about 2.6e15 nanoseconds, far below
  // the signed 64-bit limit of about 9.2e18. Unbounded, the first row's value could not be
  // converted.
  for (const auto& c : cases) {
    auto cfg = Load(c.doc);
    ASSERT_TRUE(cfg) << c.doc << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->EnvironmentIPFingerprint.TimeoutMS, c.timeout_ms) << c.doc;
    EXPECT_EQ(cfg->Update.CheckIntervalMinutes, c.interval_minutes) << c.doc;
    EXPECT_EQ(cfg->Update.RequestTimeoutSeconds, c.request_seconds) << c.doc;
    EXPECT_EQ(cfg->Update.MandatoryApplyDelaySeconds, c.apply_delay_seconds) << c.doc;
    // What the run makes of them must not overflow.
    EXPECT_GT(std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::minutes(cfg->Update.CheckIntervalMinutes))
                  .count(),
              0);
  }
}

// Covers the three ways LoadConfig fails, which are reading, decoding and its own checks, and what
// the caller can still see afterwards.
TEST_F(AppconfigTest, LoadRefusals) {
  struct Case {
    std::string_view doc;
    std::string_view error_prefix;
    // False where the text after the prefix comes from the JSON decoder; its wording is not fixed
    // here.
    bool exact;
  };
  // The empty text is written as a real, empty file, so it counts as malformed and not as absent.
  // Wrong types are refused and not converted: "yes" is no flag, 1.5 is no whole number and a
  // single text is no list. The reserved switch is caught despite its capitals.
  const Case cases[] = {
      {"not json", "parse config.json: ", false},
      {"", "parse config.json: ", false},
      {R"({"center_window": "yes"})", "parse config.json: ", false},
      {R"({"update": {"check_interval_minutes": 1.5}})", "parse config.json: ", false},
      {R"({"http_allowed_origins": "https://x"})", "parse config.json: ", false},
      {R"({"channel": "test"} trailing)", "parse config.json: ", false},
      {R"({"app_url": " \t "})", "config app_url is required", true},
      {R"({"browser_environment_additional_args": ["--lang=de", "--User-Data-Dir=x"]})",
       R"(config browser_environment_additional_args: Chromium switch "--User-Data-Dir=x" is reserved by Launcher)",
       true},
  };
  for (const auto& c : cases) {
    auto cfg = Load(c.doc);
    ASSERT_FALSE(cfg) << c.doc;
    if (c.exact) {
      EXPECT_EQ(cfg.error().Text(), c.error_prefix) << c.doc;
    } else {
      EXPECT_TRUE(cfg.error().Text().starts_with(c.error_prefix))
          << c.doc << " -> " << cfg.error().Text();
      // A bare prefix would pass the check above, so the length makes sure that a cause was added.
      EXPECT_GT(cfg.error().Text().size(), c.error_prefix.size()) << "the cause follows";
    }
  }
  // Channel is empty by default, so reading "test" from it proves that LoadConfig copied its state
  // out before failing. The blank app_url is what makes it fail, after decoding is complete.
  Config partial;
  ASSERT_FALSE(Load(R"({"channel": "test", "app_url": "  "})", &partial));
  EXPECT_EQ(partial.Channel, "test") << "the caller sees what was decoded";
  EXPECT_EQ(partial.AppURL, "  ") << "app_url is stored untrimmed";

  // A directory exists under the name but cannot be read as a file, so LoadConfig must report an
  // error and not fall back to the defaults as it does for an absent file.
  fs::create_directories(dir_ / "dir.json");
  auto unreadable = LoadConfig(dir_ / "dir.json");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Text().starts_with("read config: ")) << unreadable.error().Text();
}

// The variable wins over the file only when something is left after trimming. The test sets it
// twice, and the final unsetenv keeps it from reaching later tests in the process.
TEST_F(AppconfigTest, IPDataKeyFromEnvironment) {
  ::setenv("IPDATA_API_KEY", "  from-env \n", 1);
  // The surrounding blanks and the line break are trimmed away, so the stored key is exactly
  // "from-env".
  auto cfg = Load(R"({"ipdata_api_key": "from-file"})");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->IPDataAPIKey, "from-env");
  ::setenv("IPDATA_API_KEY", "   ", 1);
  // Three blanks trim to nothing, which counts as unset, and the file's key stays.
  EXPECT_EQ(Load(R"({"ipdata_api_key": "from-file"})")->IPDataAPIKey, "from-file");
  ::unsetenv("IPDATA_API_KEY");
}

}  // namespace
}  // namespace lumrik::appconfig
