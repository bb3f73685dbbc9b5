#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "launcher/internal/profile/profile.hpp"
#include "launcher/internal/profile/test_support.hpp"
#include "testing/cloud/cloud_standin.hpp"

namespace lumrik::profile {
namespace {

using nlohmann::json;
using standin::CloudStandIn;
using standin::Route;
using standin::Script;
using standin::StartForTest;
using testsupport::Data;
using testsupport::ServiceFor;

constexpr const char* kID = "0F8FAD5B-D9CB-469F-A165-70867728950E";

std::string Text(const base::Error& e) { return e.Text(); }
int StatusOf(const base::Error& e) { return ErrorOf(e) ? ErrorOf(e)->Status : 0; }

TEST(ProfileRules, ValidateID) {
  auto ok = ValidateID("  0f8fad5b-D9CB-469f-a165-70867728950e \n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "0f8fad5b-D9CB-469f-a165-70867728950e");
  for (const char* bad :
       {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd9cb469fa16570867728950e",
        "0f8fad5b-d9cb-469f-a165-70867728950g", "{0f8fad5b-d9cb-469f-a165-70867728950e}"}) {
    SCOPED_TRACE(bad);
    auto r = ValidateID(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(Text(r.error()), "environment_id must be a valid UUID");
    EXPECT_EQ(StatusOf(r.error()), 400);
  }
}

TEST(ProfileRules, NormalizeProxyConfig) {
  struct Case {
    ProxyConfig in;
    std::string want_error;
    ProxyConfig want;
  };
  const std::vector<Case> cases = {
      {{"SOCKS5 ", "  h.example ", 1080, " acc ", " pw "},
       "",
       {"socks", "h.example", 1080, " acc ", " pw "}},
      {{"Https", "h", 1}, "", {"https", "h", 1}},
      {{"ssh", "h", 22}, "", {"ssh", "h", 22}},
      {{"ftp", "h", 21}, "proxy.type must be http, https, socks, socks5, or ssh", {"ftp", "h", 21}},
      {{" ", "h", 1}, "proxy.type is required", {" ", "h", 1}},
      {{"http", "  ", 1}, "proxy.host is required", {"http", "  ", 1}},
      {{"HTTP", " h ", 0}, "proxy.port is required", {"HTTP", " h ", 0}},  // nothing written back
      {{"http", "h", 65535}, "", {"http", "h", 65535}},
      {{"http", " h ", 65536}, "proxy.port must be between 1 and 65535", {"http", " h ", 65536}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.Type + "/" + c.in.Host);
    ProxyConfig p = c.in;
    auto r = NormalizeProxyConfig(&p);
    EXPECT_EQ(r ? "" : Text(r.error()), c.want_error);
    EXPECT_EQ(p.Type, c.want.Type);
    EXPECT_EQ(p.Host, c.want.Host);
    EXPECT_EQ(p.Account, c.want.Account);
    EXPECT_EQ(p.Password, c.want.Password);
  }
  EXPECT_TRUE(NormalizeProxyConfig(nullptr));
  ProxyConfig blank{" ", "", 0, " ", ""};
  EXPECT_TRUE(IsEmptyProxyConfig(&blank));
  blank.Port = 1;
  EXPECT_FALSE(IsEmptyProxyConfig(&blank));
  EXPECT_FALSE(IsEmptyProxyConfig(nullptr));
}

TEST(ProfileRules, NormalizeForBrowser) {
  const std::string doc =
      R"({"pub_fp_items":{"font":{"mode":"custom"}},"internal_fp_items":{},"extra":1})";
  auto normalized_doc = fingerprint::NormalizeArrays(doc);
  ASSERT_TRUE(normalized_doc);
  auto good =
      NormalizeForBrowser(R"({"z":1.50,"fingerprint":)" + json(doc).dump() + R"(,"name":"n<"})");
  ASSERT_TRUE(good) << good.error().Text();
  // Members in key order, values as sent; the fingerprint is the normalised document.
  EXPECT_EQ(*good, R"({"fingerprint":)" + *normalized_doc + R"(,"name":"n\u003c","z":1.50})");
  EXPECT_NE(normalized_doc->find(R"("fonts":[])"), std::string::npos) << "arrays were normalised";

  struct Case {
    const char* data;
    const char* want_prefix;
  };
  for (const Case& c : std::vector<Case>{
           {"null", "profile service data must be a JSON object"},
           {"[1]", "profile service data must be a JSON object"},
           {R"({"name":"x"})", "profile service data is missing fingerprint"},
           {R"({"fingerprint":{"pub_fp_items":{}}})",
            "profile fingerprint must be a JSON string: "},
           {R"({"fingerprint":"not json"})", "parse profile fingerprint: "},
           {R"({"fingerprint":"{\"pub_fp_items\":{}}"})",
            "parse profile fingerprint: profile fingerprint must contain pub_fp_items and "
            "internal_fp_items"},
       }) {
    SCOPED_TRACE(c.data);
    auto r = NormalizeForBrowser(c.data);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Text(r.error()).starts_with(c.want_prefix)) << Text(r.error());
  }
}

constexpr const char* kFingerprint =
    R"({"pub_fp_items":{"font":{"mode":"custom"}},"internal_fp_items":{"remarks":"r"}})";

json Profile(const std::string& uuid, const json& proxy) {
  return {{"uuid", uuid},      {"name", "Env"},   {"fingerprint", kFingerprint},
          {"proxy", proxy},    {"status", 1},     {"platform", "windows"},
          {"extra", true},     {"created_at", 5}, {"group_uuid", "g"},
          {"GROUP_NAME", "G"}, {"note", "n"},     {"cache_sync_policy", "team"},
          {"updated_at", 6}};
}

TEST(ProfileCalls, FetchBrowserLaunchConfig) {
  const std::string lower = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto s = StartForTest(Script({Route(
      "GET", "/api/v1/profiles/detail",
      {Data(Profile(kID, {{"type", " SOCKS5"}, {"host", " p.example "}, {"port", 1080}})),
       Data(Profile(kID, {{"type", ""}, {"host", " "}, {"port", 0}})),
       Data(Profile(lower, nullptr)),
       Data(Profile("1f8fad5b-d9cb-469f-a165-70867728950e", nullptr)), Data(Profile(" ", nullptr)),
       Data(Profile(kID, {{"type", "ftp"}, {"host", "h"}, {"port", 1}}))})}));
  ASSERT_TRUE(s);
  auto svc = ServiceFor(*s);

  auto cfg = svc.FetchBrowserLaunchConfig(std::string(" ") + kID + " ");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Profile.UUID, kID);
  ASSERT_TRUE(cfg->Profile.Proxy);
  EXPECT_EQ(cfg->Profile.Proxy->Type, "socks");
  EXPECT_EQ(cfg->Profile.Proxy->Host, "p.example");
  EXPECT_EQ(json::parse(cfg->Profile.Fingerprint.text),
            json::parse(*fingerprint::NormalizeArrays(kFingerprint)))
      << "the fingerprint is a document now, not a text";
  Fingerprint sections;
  ASSERT_TRUE(base::json::DecodeLenient(cfg->Profile.Fingerprint.text, sections));
  EXPECT_EQ(sections.PublicItems.font.mode, "custom");
  EXPECT_EQ(sections.InternalItems.remarks, "r");
  EXPECT_EQ(cfg->EnvInfo.Name, "Env");
  EXPECT_EQ(cfg->EnvInfo.Platform, "windows");
  EXPECT_EQ(cfg->Profile.CreatedAt, 5);
  EXPECT_EQ(cfg->Profile.UpdatedAt, 6);
  EXPECT_EQ(cfg->Profile.Status, 1);
  EXPECT_EQ(cfg->Profile.GroupUUID, "g");
  EXPECT_EQ(cfg->Profile.GroupName, "G") << "member names match in any case";
  EXPECT_EQ(cfg->Profile.Note, "n");
  EXPECT_EQ(cfg->Profile.CacheSyncPolicy, "team");

  auto no_proxy = svc.FetchBrowserLaunchConfig(kID);
  ASSERT_TRUE(no_proxy) << no_proxy.error().Text();
  EXPECT_FALSE(no_proxy->Profile.Proxy) << "an empty proxy is dropped";

  auto other_case = svc.FetchBrowserLaunchConfig(kID);
  ASSERT_TRUE(other_case) << "another letter case names the same environment: "
                          << other_case.error().Text();
  auto other_env = svc.FetchBrowserLaunchConfig(kID);
  ASSERT_FALSE(other_env);
  EXPECT_EQ(Text(other_env.error()), "environment service returned mismatched environment id");
  EXPECT_EQ(StatusOf(other_env.error()), 502);
  auto blank = svc.FetchBrowserLaunchConfig(kID);
  ASSERT_FALSE(blank);
  EXPECT_EQ(Text(blank.error()), "environment service returned empty environment id");
  auto bad_proxy = svc.FetchBrowserLaunchConfig(kID);
  ASSERT_FALSE(bad_proxy);
  EXPECT_EQ(Text(bad_proxy.error()),
            "parse profile proxy: proxy.type must be http, https, socks, socks5, or ssh");

  auto reqs = s->Requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].query, std::string("uuid=") + kID);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].Header("User-Agent"), useragent::Launcher());

  // Refused locally: nothing more is sent.
  EXPECT_EQ(StatusOf(svc.FetchBrowserLaunchConfig("nope").error()), 400);
  svc.Client.BaseURL = " ";
  auto offline = svc.FetchBrowserLaunchConfig(kID);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->Profile.UUID, kID);
  EXPECT_EQ(s->Requests().size(), 6u);
}

TEST(ProfileCalls, FetchCurrentUserID) {
  auto s = StartForTest(
      Script({Route("GET", "/api/v1/auth/me",
                    {Data({{"uid", "  u-1 "}}), Data({{"uid", " "}}), Data({{"uid", 5}})})}));
  ASSERT_TRUE(s);
  auto svc = ServiceFor(*s);
  EXPECT_EQ(svc.FetchCurrentUserID(base::Context::Background()).value_or(""), "u-1");
  auto blank = svc.FetchCurrentUserID(base::Context::Background());
  ASSERT_FALSE(blank);
  EXPECT_EQ(Text(blank.error()), "environment service returned empty user uid");
  auto wrong = svc.FetchCurrentUserID(base::Context::Background());
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Text(wrong.error()).starts_with("parse current user identity: "));
}

// A cookie array document of exactly n bytes.
std::string CookieDocument(std::size_t n) { return "[\"" + std::string(n - 4, 'c') + "\"]"; }

TEST(ProfileCalls, GetCookiesChecksTheDocument) {
  const std::string prefix = "environment service returned invalid Cookie data: ";
  auto envelope = [](const std::string& data) {
    return json{{"status", 200}, {"body", R"({"code":0,"data":)" + data + "}"}};
  };
  auto s = StartForTest(
      Script({Route("GET", "/api/v1/profiles/cookies",
                    {envelope(R"({"cookies":[{"name":"a"}]})"), envelope(R"({"other":1})"),
                     envelope(R"([1])"), envelope(R"({"cookies":{"a":1}})"),
                     envelope(R"({"cookies":)" + CookieDocument(16777216) + "}"),
                     envelope(R"({"cookies":)" + CookieDocument(16777217) + "}")})}));
  ASSERT_TRUE(s);
  auto svc = ServiceFor(*s);
  auto ctx = base::Context::Background();
  EXPECT_EQ(svc.GetCookies(ctx, kID).value_or(""), R"([{"name":"a"}])");
  for (const std::string& reason : {std::string("Cookie document must be a JSON array"),
                                    std::string("Cookie response data is not an object"),
                                    std::string("Cookie document must be a JSON array")}) {
    auto r = svc.GetCookies(ctx, kID);
    ASSERT_FALSE(r);
    EXPECT_EQ(Text(r.error()), prefix + reason);
    EXPECT_EQ(StatusOf(r.error()), 502);
  }
  auto exact = svc.GetCookies(ctx, kID);
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->size(), 16777216u);
  auto over = svc.GetCookies(ctx, kID);
  ASSERT_FALSE(over);
  EXPECT_EQ(Text(over.error()), prefix + "Cookie document exceeds 16777216 bytes");
  EXPECT_EQ(StatusOf(over.error()), 502);
}

TEST(ProfileCalls, ReplaceCookies) {
  auto s = StartForTest(
      Script({Route("PUT", "/api/v1/profiles/cookies",
                    {Data({{"ok", true}}), Data({{"ok", false}}), Data({{"ok", "yes"}})})}));
  ASSERT_TRUE(s);
  auto svc = ServiceFor(*s);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(svc.ReplaceCookies(ctx, kID, R"( [{"name":"a"}] )"));
  for (int i = 0; i < 2; ++i) {
    auto r = svc.ReplaceCookies(ctx, kID, "[]");
    ASSERT_FALSE(r);
    EXPECT_EQ(Text(r.error()),
              "environment service returned invalid Cookie data: Cookie replacement was not "
              "acknowledged");
  }
  auto reqs = s->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(json::parse(reqs[0].body),
            json::parse(std::string(R"({"uuid":")") + kID + R"(","cookies":[{"name":"a"}]})"));

  // Refused locally, without a request.
  struct Case {
    std::string doc;
    int status;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", 400, "Cookie document must be a JSON array"},
           {"[1,", 400, "Cookie document must be a JSON array"},
           {"   ", 400, "Cookie document must be a JSON array"},
           {CookieDocument(16777217), 413, "Cookie document exceeds 16777216 bytes"}}) {
    auto r = svc.ReplaceCookies(ctx, kID, c.doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), c.status);
    EXPECT_EQ(Text(r.error()), "invalid Cookie service request: " + c.reason);
  }
  EXPECT_EQ(svc.ReplaceCookies(ctx, "bad", "[]").error().Text(),
            "environment_id must be a valid UUID");
  EXPECT_EQ(s->Requests().size(), 3u);
}

TEST(ProfileCalls, CookieCallsOutlastTheDefaultClientLimit) {
  // The cookie calls have 30 s; the 5 s default limit of the client must not cut them short.
  auto s = StartForTest(
      Script({Route("GET", "/api/v1/profiles/cookies",
                    {{{"status", 200},
                      {"delay_ms", 5500},
                      {"body_json", {{"code", 0}, {"data", {{"cookies", json::array()}}}}}}})}));
  ASSERT_TRUE(s);
  auto svc = ServiceFor(*s);
  auto r = svc.GetCookies(base::Context::Background(), kID);
  EXPECT_TRUE(r) << r.error().Text();
}

TEST(ProfileCalls, ReportOpenResult) {
  auto s = StartForTest(
      Script({Route("POST", "/api/v1/profiles/open-result",
                    {{{"status", 200}, {"body", R"({"code":0})"}},
                     {{"status", 200}, {"body", R"({"code":10003,"request_id":"q"})"}}})}));
  ASSERT_TRUE(s);
  auto svc = ServiceFor(*s);
  ASSERT_TRUE(svc.ReportOpenResult(base::Context::Background(), kID, true));
  auto refused = svc.ReportOpenResult(base::Context::Background(), kID, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(StatusOf(refused.error()), 403);
  auto reqs = s->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, std::string(R"({"uuid":")") + kID + R"(","success":true})");
}

TEST(ProfileCalls, ReportOpenResultAsyncLogsFailures) {
  struct Case {
    const char* name;
    ReportFunc report;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"service error",
       [](const base::Context&, std::string_view, bool) -> base::Result<> {
         return base::Fail(MakeError(409, 30021, "environment service returned error code 30021"));
       },
       "environment open result report failed environment_id=\"id\\n1\" success=true status=409 "
       "code=30021 "
       "error_type=profile.Error timeout=false"},
      {"deadline passed",
       [](const base::Context& ctx, std::string_view, bool) -> base::Result<> {
         ctx.Done().Wait();
         return base::Fail(base::Wrap(*ctx.Err(), "report"));
       },
       "environment open result report failed environment_id=\"id\\n1\" success=true status=0 "
       "code=0 "
       "error_type=base.Error timeout=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture lines;
    base::TaskGroup tasks;
    ASSERT_TRUE(ReportOpenResultAsync(tasks, "id\n1", true, c.report,
                                      {.Timeout = std::chrono::milliseconds(50)}));
    tasks.Wait();
    EXPECT_EQ(lines.Lines(), std::vector<std::string>{c.want});
  }
  base::LogCapture lines;
  base::TaskGroup tasks;
  ASSERT_TRUE(ReportOpenResultAsync(
      tasks, "x", false,
      [](const base::Context&, std::string_view, bool) -> base::Result<> { return {}; }));
  tasks.Wait();
  EXPECT_TRUE(lines.Lines().empty());
  // A shutdown cancels a report still running, whatever its timeout.
  base::Signal started;
  ASSERT_TRUE(ReportOpenResultAsync(
      tasks, "y", true,
      [&](const base::Context& ctx, std::string_view, bool) -> base::Result<> {
        started.Set();
        ctx.Done().Wait();
        return base::Fail(*ctx.Err());
      },
      {.Timeout = std::chrono::hours(1)}));
  started.Wait();
  tasks.Shutdown();
  ASSERT_EQ(lines.Lines().size(), 1u);
  EXPECT_NE(lines.Lines()[0].find("timeout=false"), std::string::npos) << lines.Lines()[0];
  EXPECT_FALSE(ReportOpenResultAsync(
      tasks, "z", true,
      [](const base::Context&, std::string_view, bool) -> base::Result<> { return {}; }));
}

TEST(ProfileCalls, FetchPluginSnapshotUsesTheRouteAndValidates) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  json snapshot = {{"environment_uuid", id},
                   {"complete", true},
                   {"snapshot_digest", plugins::Digest({})},
                   {"generated_at", 3},
                   {"plugins", json::array()}};
  json wrong_env = snapshot;
  wrong_env["environment_uuid"] = "1f8fad5b-d9cb-469f-a165-70867728950e";
  auto s = StartForTest(
      Script({Route("GET", "/api/v1/local/plugins/snapshot", {Data(snapshot), Data(wrong_env)}),
              Route("GET", "/api/v1/plugins/snapshot", {Data({{"plugins", "x"}})})}));
  ASSERT_TRUE(s);
  auto svc = ServiceFor(*s);
  svc.CacheSyncLocal = true;
  auto ok = svc.FetchPluginSnapshot(base::Context::Background(), " " + id);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->GeneratedAt, 3);
  auto mismatch = svc.FetchPluginSnapshot(base::Context::Background(), id);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(Text(mismatch.error()), "invalid or incomplete plugin snapshot");
  svc.CacheSyncLocal = false;
  auto bad = svc.FetchPluginSnapshot(base::Context::Background(), id);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Text(bad.error()).starts_with("parse plugin snapshot: ")) << Text(bad.error());
  EXPECT_EQ(s->Requests()[0].query, "environment_uuid=" + id);
}

}  // namespace
}  // namespace lumrik::profile
