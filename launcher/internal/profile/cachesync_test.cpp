#include <gtest/gtest.h>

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

constexpr const char* kID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kBad = "environment service returned invalid cache sync response: ";

json DownloadObject(std::string url = "https://cos.example.com/o?sig=1",
                    std::int64_t expiry = 600) {
  return {{"download_url", url}, {"download_expired_time", expiry}};
}

json EnabledDownload() {
  return {{"sync_enabled", true},   {"sync_policy", "user"},     {"sync_token", " tok "},
          {"state", "downloading"}, {"cache", DownloadObject()}, {"cookie", DownloadObject()}};
}

template <class T>
std::string ErrorText(const base::Result<T>& r) {
  return r ? "" : r.error().Text();
}

TEST(CacheSync, DownloadStartAnswers) {
  struct Case {
    const char* name;
    json data;
    std::string error;           // the call's failure
    std::string snapshot_error;  // a descriptor problem of a successful call
  };
  auto with = [](json d, const char* key, json value) {
    if (value.is_null()) {
      d.erase(key);
    } else {
      d[key] = value;
    }
    return d;
  };
  const json disabled = {{"sync_enabled", false}, {"sync_policy", " Disabled "}};
  const std::vector<Case> cases = {
      {"disabled, policy in capitals with spaces", disabled, "", ""},
      {"disabled with a token", with(disabled, "sync_token", "t"),
       kBad + "disabled download response contains a synchronization session", ""},
      {"disabled with a cache descriptor", with(disabled, "cache", DownloadObject()),
       kBad + "disabled download response contains a synchronization session", ""},
      {"disabled under a team policy", with(disabled, "sync_policy", "team"),
       kBad + "disabled download response has invalid policy", ""},
      {"unknown policy", with(disabled, "sync_policy", "all"),
       kBad + "download response has invalid policy", ""},
      {"enabled but disabled policy", with(EnabledDownload(), "sync_policy", "disabled"),
       kBad + "enabled download response has invalid policy", ""},
      {"state differs in case", with(EnabledDownload(), "state", "Downloading"),
       kBad + "download session is incomplete", ""},
      {"blank token", with(EnabledDownload(), "sync_token", "  "),
       kBad + "download session is incomplete", ""},
      {"complete session", EnabledDownload(), "", ""},
      {"no cookie descriptor", with(EnabledDownload(), "cookie", nullptr), "",
       kBad + "download session is missing a Cookie descriptor"},
      {"no descriptors", with(with(EnabledDownload(), "cookie", nullptr), "cache", nullptr), "",
       kBad + "enabled download session is missing a Cache descriptor"},
      {"address ends with a space",
       with(EnabledDownload(), "cache", DownloadObject("https://x/o ")), "",
       kBad + "Cache download descriptor is incomplete"},
      {"cookie expiry zero", with(EnabledDownload(), "cookie", DownloadObject("https://x/o", 0)),
       "", kBad + "Cookie download descriptor is incomplete"},
      {"wrong member type", with(EnabledDownload(), "sync_enabled", "yes"),
       "parse cache sync response: ", ""},
  };
  std::vector<json> responses;
  for (const auto& c : cases) responses.push_back(Data(c.data));
  auto s =
      StartForTest(Script({Route("POST", "/api/v1/profiles/cacheSync/download/start", responses)}));
  ASSERT_TRUE(s);
  auto svc = ServiceFor(*s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = svc.StartCacheSyncDownload(base::Context::Background(), kID);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->SnapshotError ? r->SnapshotError->Text() : "", c.snapshot_error);
    if (r->SnapshotError) {
      EXPECT_EQ(ErrorOf(*r->SnapshotError)->Status, 502);
    }
    if (r->SyncEnabled) {
      EXPECT_EQ(r->SyncToken, "tok");
    } else {
      EXPECT_EQ(r->SyncPolicy, "disabled");
      EXPECT_EQ(r->SyncToken, "");
    }
  }
  EXPECT_EQ(json::parse(s->Requests()[0].body), json({{"uuid", kID}}));
}

json UploadObject(std::string key = "k", std::string method = "PUT", std::int64_t expiry = 60) {
  return {{"object_key", key},
          {"method", method},
          {"upload_url", "https://cos.example.com/u?sig=2"},
          {"upload_expired_time", expiry}};
}

TEST(CacheSync, UploadStartAnswers) {
  const json good = {{"state", "uploading"}, {"cache", UploadObject()}, {"cookie", UploadObject()}};
  auto with = [&](const char* key, json value) {
    json d = good;
    if (value.is_null()) {
      d.erase(key);
    } else {
      d[key] = value;
    }
    return d;
  };
  struct Case {
    const char* name;
    json data;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"valid", good, ""},
      {"other state", with("state", "editing"), kBad + "upload session has an invalid state"},
      {"no cache", with("cache", nullptr),
       kBad + "enabled upload session is missing a Cache descriptor"},
      {"no cookie", with("cookie", nullptr),
       kBad + "upload session is missing a Cookie descriptor"},
      {"method in lower case", with("cache", UploadObject("k", "put")),
       kBad + "Cache upload descriptor is incomplete"},
      {"key with a space", with("cookie", UploadObject(" k")),
       kBad + "Cookie upload descriptor is incomplete"},
      {"expiry zero", with("cookie", UploadObject("k", "PUT", 0)),
       kBad + "Cookie upload descriptor is incomplete"},
  };
  std::vector<json> responses;
  for (const auto& c : cases) responses.push_back(Data(c.data));
  auto s = StartForTest(
      Script({Route("POST", "/api/v1/local/profiles/cacheSync/upload/start", responses)}));
  ASSERT_TRUE(s);
  auto svc = ServiceFor(*s);
  svc.CacheSyncLocal = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = svc.StartCacheSyncUpload(base::Context::Background(), kID, " tok ", " Team ");
    EXPECT_EQ(ErrorText(r), c.error);
  }
  EXPECT_EQ(json::parse(s->Requests()[0].body), json({{"uuid", kID}, {"sync_token", "tok"}}))
      << "the policy is not sent";
}

TEST(CacheSync, FinishAndCancelAnswers) {
  const json committed = {{"committed", true},
                          {"state", "committed"},
                          {"cache_etag", "\"c1\""},
                          {"cookie_etag", "\"k1\""}};
  json unquoted = committed;
  unquoted["cache_etag"] = "c1";
  json not_committed = committed;
  not_committed["committed"] = false;
  auto s = StartForTest(Script({
      Route("POST", "/api/v1/profiles/cacheSync/upload/finish",
            {Data(committed), Data(unquoted), Data(not_committed)}),
      Route("POST", "/api/v1/profiles/cacheSync/download/finish",
            {Data({{"state", "editing"}}), Data({{"state", "Editing"}})}),
      Route("POST", "/api/v1/profiles/cacheSync/cancel",
            {Data({{"cancelled", true}, {"state", "cancelled"}}),
             Data({{"cancelled", false}, {"state", "cancelled"}})}),
  }));
  ASSERT_TRUE(s);
  auto svc = ServiceFor(*s);
  auto ctx = base::Context::Background();
  const CacheSyncUploadETags etags{" \"c1\" ", "\"k1\""};
  EXPECT_EQ(ErrorText(svc.FinishCacheSyncUpload(ctx, kID, "tok", etags)), "");
  EXPECT_EQ(ErrorText(svc.FinishCacheSyncUpload(ctx, kID, "tok", etags)),
            kBad + "upload was not committed");
  EXPECT_EQ(ErrorText(svc.FinishCacheSyncUpload(ctx, kID, "tok", etags)),
            kBad + "upload was not committed");
  EXPECT_EQ(ErrorText(svc.FinishCacheSyncDownload(ctx, kID, "tok")), "");
  EXPECT_EQ(ErrorText(svc.FinishCacheSyncDownload(ctx, kID, "tok")),
            kBad + "download finish did not enter editing state");
  auto cancelled = svc.CancelCacheSync(ctx, kID, "tok");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->Cancelled);
  EXPECT_EQ(ErrorText(svc.CancelCacheSync(ctx, kID, "tok")), kBad + "session was not cancelled");

  auto reqs = s->Requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(json::parse(reqs[0].body), json({{"uuid", kID},
                                             {"sync_token", "tok"},
                                             {"cache_etag", "\"c1\""},
                                             {"cookie_etag", "\"k1\""}}));
}

TEST(CacheSync, BadArgumentsSendNothing) {
  auto s = StartForTest();
  ASSERT_TRUE(s);
  auto svc = ServiceFor(*s);
  auto ctx = base::Context::Background();
  const std::string req = "invalid cache sync request: ";
  struct Case {
    const char* name;
    std::string error;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"download finish without token", ErrorText(svc.FinishCacheSyncDownload(ctx, kID, " ")),
       req + "sync_token is required"},
      {"cancel without token", ErrorText(svc.CancelCacheSync(ctx, kID, "")),
       req + "sync_token is required"},
      {"upload under disabled policy",
       ErrorText(svc.StartCacheSyncUpload(ctx, kID, "t", "disabled")),
       req + "sync_policy is invalid"},
      {"upload without token", ErrorText(svc.StartCacheSyncUpload(ctx, kID, "", "user")),
       req + "sync_token is required"},
      {"finish without an etag", ErrorText(svc.FinishCacheSyncUpload(ctx, kID, "t", {"c", "  "})),
       req + "cache_etag and cookie_etag are required"},
      {"bad id", ErrorText(svc.StartCacheSyncDownload(ctx, "x")),
       "environment_id must be a valid UUID"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.want) << c.name;
  auto r = svc.StartCacheSyncUpload(ctx, kID, "t", "disabled");
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorOf(r.error())->Status, 400);
  EXPECT_TRUE(s->Requests().empty());
}

TEST(CacheSync, ServiceErrorsPassThrough) {
  auto s = StartForTest(
      Script({Route("POST", "/api/v1/profiles/cacheSync/download/start",
                    {{{"status", 200}, {"body", R"({"code":30020,"request_id":"busy-1"})"}}})}));
  ASSERT_TRUE(s);
  auto r = ServiceFor(*s).StartCacheSyncDownload(base::Context::Background(), kID);
  ASSERT_FALSE(r);
  ASSERT_NE(ErrorOf(r.error()), nullptr);
  EXPECT_EQ(ErrorOf(r.error())->Code, 30020);
  EXPECT_EQ(ErrorOf(r.error())->Status, 409);
  EXPECT_EQ(ErrorOf(r.error())->RequestID, "busy-1");
}

TEST(CacheSync, Scope) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" HTTPS://user:pw@Cloud.Example.com:8443/base/?q=1#frag ",
       "https://Cloud.Example.com:8443/base"},
      {"https://cloud.example.com///", "https://cloud.example.com"},
      {"https://cloud.example.com/a?", "https://cloud.example.com/a"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
      {"http://[::1", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CacheSyncScopeOf(in), want) << in;
  Service svc;
  svc.Client.BaseURL = "https://a.example/x/";
  EXPECT_EQ(svc.CacheSyncScope(), "https://a.example/x");
}

}  // namespace
}  // namespace lumrik::profile
