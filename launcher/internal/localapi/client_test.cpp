#include <gtest/gtest.h>

#include "launcher/internal/localapi/internal.hpp"
#include "launcher/internal/localapi/localapi.hpp"
#include "launcher/internal/useragent/useragent.hpp"
#include "testing/cloud/cloud_standin.hpp"

namespace lumrik::localapi {
namespace {

using nlohmann::json;
using standin::JsonAnswer;
using standin::Route;
using standin::Script;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// No proxy variables of the machine running the tests. It follows redirects, as a caller's
// client may: NewClient must turn that off.
base::http::Client NoProxy() {
  return base::http::Client(base::http::ClientOptions{
      .getenv = [](const std::string&) { return std::optional<std::string>(); }});
}

std::shared_ptr<const Client> ClientFor(const standin::CloudStandIn& cloud,
                                        std::int64_t maxResponse = 0) {
  return NewClient({.BaseURL = "  " + cloud.BaseURL() + "/  ",
                    .HTTPClient = NoProxy(),
                    .MaxResponseBytes = maxResponse});
}

std::string ProfileRecord(const std::string& uuid, const std::string& proxy = "null") {
  json fp = {{"pub_fp_items", json::object()}, {"internal_fp_items", json::object()}};
  return R"({"uuid":")" + uuid + R"(","name":"Shop","fingerprint":)" + json(fp.dump()).dump() +
         R"(,"proxy":)" + proxy + "}";
}

std::string Detail(const std::string& data) {
  return R"({"code":0,"message":"ok","data":)" + data + R"(,"request_id":"r-1"})";
}

TEST(LocalAPIClient, MalformedKeysNeverReachTheCloud) {
  auto cloud = standin::StartForTest(
      Script({Route("*", "/api/v1/local/profiles/detail", {JsonAnswer(200, Detail("{}"))})}));
  ASSERT_TRUE(cloud);
  auto client = ClientFor(*cloud);
  const base::Context ctx = base::Context::Background();
  for (std::string key :
       {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
        "0123456789abcdef0123456789abcdef ", "", "0123456789abcdef0123456789abcdeg"}) {
    SCOPED_TRACE(key);
    std::vector<base::Error> errors;
    if (auto r = client->FetchProfileLaunchConfig(ctx, key, kID); !r) errors.push_back(r.error());
    if (auto r = client->FetchProfileIdentity(ctx, key, kID); !r) errors.push_back(r.error());
    if (auto r = client->ValidateAPIKey(ctx, key); !r) errors.push_back(r.error());
    if (auto r = client->ReportProfileOpenResult(ctx, key, kID, true); !r)
      errors.push_back(r.error());
    ASSERT_EQ(errors.size(), 4u);
    for (const auto& e : errors) {
      const BackendError* be = BackendErrorOf(e);
      ASSERT_NE(be, nullptr) << e.Text();
      EXPECT_EQ(be->Code, 60001);
      EXPECT_EQ(be->HTTPStatus, 401);
      EXPECT_EQ(e.Text(), "local api key invalid");
    }
  }
  EXPECT_TRUE(cloud->Requests().empty());
}

TEST(LocalAPIClient, EnvelopeParsing) {
  struct Case {
    std::string body;
    std::string error;  // empty: parses
    std::int64_t code = 0;
  };
  const std::vector<Case> cases = {
      {R"({"code":30001,"message":"gone","data":{"a":1},"request_id":"r"})", "", 30001},
      {R"({"code":0})", "", 0},
      {R"({"code":"0"})", "decode response code: "},
      {R"({"code":1.5})", "decode response code: "},
      {R"({"code":99999999999999999999})", "decode response code: "},
      {R"({"code":null})", "response code must be an integer"},
      {R"({"message":"x"})", "response is missing code"},
      {R"({"code":0,"message":7})", "decode response message: "},
      {R"({"code":0,"request_id":[]})", "decode response request_id: "},
      {"null", "response must be a JSON object"},
      {"[]", "json: cannot unmarshal"},
      {"not json", "invalid character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto env = ParseEnvelope(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(env) << env.error().Text();
      EXPECT_EQ(env->Code, c.code);
    } else {
      ASSERT_FALSE(env);
      EXPECT_NE(env.error().Text().find(c.error), std::string::npos) << env.error().Text();
    }
  }
  auto kept = ParseEnvelope(R"({"code":0,"data": {"b" : 1.0} ,"request_id":"q"})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Data.text, R"({"b" : 1.0})");
  EXPECT_EQ(kept->RequestID, "q");
}

TEST(LocalAPIClient, CallSendsKeyAgentAndSortedQueryAndKeepsBytes) {
  const std::string answer = R"({ "code" : 0, "data" : [1, 2] })";
  auto cloud = standin::StartForTest(
      Script({Route("POST", "/api/v1/local/groups", {JsonAnswer(201, answer)})}));
  ASSERT_TRUE(cloud);
  auto resp = ClientFor(*cloud)->Call(base::Context::Background(), "POST", "/api/v1/local/groups",
                                      {{"z", {"1"}}, {"a", {"x y", "&"}}},
                                      std::string(R"({"name":"g"})"), kKey);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->StatusCode, 201);
  EXPECT_EQ(resp->Body, answer);
  auto reqs = cloud->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/local/groups?a=x+y&a=%26&z=1");
  EXPECT_EQ(reqs[0].body, R"({"name":"g"})");
  EXPECT_EQ(reqs[0].Header("X-API-Key"), kKey);
  EXPECT_EQ(reqs[0].Header("User-Agent"), useragent::Launcher());
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");

  auto get = ClientFor(*cloud)->Call(base::Context::Background(), "GET", "/api/v1/local/groups", {},
                                     std::nullopt, kKey);
  ASSERT_FALSE(get);  // the stand-in's 404 "no route" is no envelope
  EXPECT_EQ(cloud->Requests().back().Header("Content-Type"), std::nullopt);
}

TEST(LocalAPIClient, AnswerCapIsInclusive) {
  const std::string head = R"({"code":0,"data":")";
  const std::string tail = R"("})";
  auto sized = [&](std::size_t n) {
    return head + std::string(n - head.size() - tail.size(), 'a') + tail;
  };
  for (auto [size, ok] : {std::pair{std::size_t(4194304), true}, {std::size_t(4194305), false}}) {
    auto cloud = standin::StartForTest(
        Script({Route("GET", "/api/v1/local/proxies", {JsonAnswer(200, sized(size))})}));
    ASSERT_TRUE(cloud);
    auto resp = ClientFor(*cloud)->Call(base::Context::Background(), "GET", "/api/v1/local/proxies",
                                        {}, std::nullopt, kKey);
    EXPECT_EQ(resp.has_value(), ok) << size;
    if (!ok) {
      EXPECT_EQ(resp.error().Text(), "backend local api response exceeds 4194304 bytes");
    }
  }
}

TEST(LocalAPIClient, LaunchConfigIsCheckedAndNormalised) {
  const std::string upper = "  0F8FAD5B-D9CB-469F-A165-70867728950E ";
  const std::string sent = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  auto cloud = standin::StartForTest(Script({Route(
      "GET", "/api/v1/local/profiles/detail",
      {JsonAnswer(200, Detail(ProfileRecord(sent, R"({"type":"SOCKS5","host":" h ","port":9})"))),
       JsonAnswer(200, Detail(ProfileRecord(sent, R"({"type":"","host":" ","port":0})"))),
       JsonAnswer(200, Detail(ProfileRecord(kID)))})}));
  ASSERT_TRUE(cloud);
  auto client = ClientFor(*cloud);
  const base::Context ctx = base::Context::Background();

  auto socks = client->FetchProfileLaunchConfig(ctx, kKey, upper);
  ASSERT_TRUE(socks) << socks.error().Text();
  ASSERT_TRUE(socks->Profile.Proxy);
  EXPECT_EQ(socks->Profile.Proxy->Type, "socks");
  EXPECT_EQ(socks->Profile.Proxy->Host, "h");
  EXPECT_EQ(socks->UserID, "");
  EXPECT_EQ(cloud->Requests()[0].target, "/api/v1/local/profiles/detail?uuid=" + sent);

  auto empty = client->FetchProfileLaunchConfig(ctx, kKey, upper);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_FALSE(empty->Profile.Proxy);

  // The record must carry exactly the trimmed ID that was asked for.
  auto other = client->FetchProfileLaunchConfig(ctx, kKey, upper);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "backend local api returned mismatched profile uuid");
}

// A success code is only a success with a 2xx status: a redirect, a refusal or a failed
// answer that says code 0 confirms neither the key nor the profile.
TEST(LocalAPIClient, SuccessCodeNeedsA2xxStatus) {
  for (int status : {302, 401, 403, 500}) {
    SCOPED_TRACE(status);
    json redirect = JsonAnswer(status, Detail(ProfileRecord(kID)));
    redirect["headers"] = {{"Location", "http://127.0.0.1:1/elsewhere"}};
    auto cloud =
        standin::StartForTest(Script({Route("GET", "/api/v1/local/profiles/detail", {redirect}),
                                      Route("GET", "/api/v1/local/profiles", {redirect})}));
    ASSERT_TRUE(cloud);
    auto client = ClientFor(*cloud);
    const base::Context ctx = base::Context::Background();
    auto identity = client->FetchProfileIdentity(ctx, kKey, kID);
    auto config = client->FetchProfileLaunchConfig(ctx, kKey, kID);
    auto key = client->ValidateAPIKey(ctx, kKey);
    for (const base::Error* e :
         {identity ? nullptr : &identity.error(), config ? nullptr : &config.error(),
          key ? nullptr : &key.error()}) {
      ASSERT_NE(e, nullptr);
      const auto* invalid = e->As<InvalidSuccessResponse>();
      ASSERT_NE(invalid, nullptr) << e->Text();
      EXPECT_EQ(invalid->HTTPStatus, status);
      EXPECT_EQ(invalid->RequestID, "r-1");
    }
    // Not followed: exactly the three requests above.
    EXPECT_EQ(cloud->Requests().size(), 3u);
  }
}

TEST(LocalAPIClient, RefusalsAndIdentity) {
  auto cloud = standin::StartForTest(Script({
      Route(
          "GET", "/api/v1/local/profiles/detail",
          {JsonAnswer(
               404,
               R"({"code":30001,"message":"profile not found","data":{"x":1},"request_id":"r-9"})"),
           JsonAnswer(
               200, Detail(R"({"uuid":")" + std::string(kID) + R"(","name":"Shop","extra":[1]})")),
           JsonAnswer(200, Detail(R"({"uuid":" ","name":"Shop"})"))}),
      Route("GET", "/api/v1/local/profiles", {JsonAnswer(200, R"({"code":0,"data":null})")}),
  }));
  ASSERT_TRUE(cloud);
  auto client = ClientFor(*cloud);
  const base::Context ctx = base::Context::Background();

  auto refused = client->FetchProfileIdentity(ctx, kKey, kID);
  ASSERT_FALSE(refused);
  const BackendError* be = BackendErrorOf(refused.error());
  ASSERT_NE(be, nullptr);
  EXPECT_EQ(be->Code, 30001);
  EXPECT_EQ(be->HTTPStatus, 404);
  EXPECT_EQ(be->Message, "profile not found");
  EXPECT_EQ(be->RequestID, "r-9");
  EXPECT_EQ(be->Data.text, R"({"x":1})");

  auto identity = client->FetchProfileIdentity(ctx, kKey, kID);
  ASSERT_TRUE(identity) << identity.error().Text();
  EXPECT_EQ(identity->UUID, kID);
  EXPECT_EQ(identity->Name, "Shop");

  auto blank = client->FetchProfileIdentity(ctx, kKey, kID);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "backend local api returned empty profile uuid");

  auto bad = client->FetchProfileIdentity(ctx, kKey, "not-a-uuid");
  ASSERT_FALSE(bad);
  ASSERT_NE(profile::ErrorOf(bad.error()), nullptr);
  EXPECT_EQ(profile::ErrorOf(bad.error())->Status, 400);

  ASSERT_TRUE(client->ValidateAPIKey(ctx, kKey).has_value());
  EXPECT_EQ(cloud->Requests().back().target, "/api/v1/local/profiles?page=1&page_size=1");
  EXPECT_EQ(cloud->Requests().size(), 4u);  // the malformed ID never left
}

TEST(LocalAPIClient, OpenResultIsAcknowledged) {
  auto cloud = standin::StartForTest(Script(
      {Route("POST", "/api/v1/local/profiles/open-result",
             {JsonAnswer(200, R"({"code":0})"), JsonAnswer(200, R"({"code":30001,"message":"no"})"),
              JsonAnswer(500, R"({"code":0})"), JsonAnswer(200, R"({"ok":true})")})}));
  ASSERT_TRUE(cloud);
  auto client = ClientFor(*cloud);
  const base::Context ctx = base::Context::Background();
  EXPECT_TRUE(client->ReportProfileOpenResult(ctx, kKey, kID, true).has_value());
  auto reqs = cloud->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"uuid":")" + std::string(kID) + R"(","success":true})");
  EXPECT_EQ(reqs[0].Header("X-API-Key"), kKey);
  EXPECT_EQ(reqs[0].Header("Authorization"), std::nullopt);
  EXPECT_FALSE(client->ReportProfileOpenResult(ctx, kKey, kID, false).has_value());
  EXPECT_FALSE(client->ReportProfileOpenResult(ctx, kKey, kID, false).has_value());
  EXPECT_FALSE(client->ReportProfileOpenResult(ctx, kKey, kID, false).has_value());
}

TEST(LocalAPIClient, DeadlineAndMissingBase) {
  json slow = JsonAnswer(200, R"({"code":0})");
  slow["delay_ms"] = 2000;
  auto cloud = standin::StartForTest(Script({Route("GET", "/api/v1/local/groups", {slow})}));
  ASSERT_TRUE(cloud);
  auto client = NewClient({.BaseURL = cloud->BaseURL(),
                           .HTTPClient = NoProxy(),
                           .RequestTimeout = std::chrono::milliseconds(100)});
  auto late = client->Call(base::Context::Background(), "GET", "/api/v1/local/groups", {},
                           std::nullopt, kKey);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Text().starts_with("call backend local api: ")) << late.error().Text();

  auto none = NewClient({.BaseURL = "  "})
                  ->Call(base::Context::Background(), "GET", "/x", {}, std::nullopt, kKey);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "backend local api base url is required");
}

}  // namespace
}  // namespace lumrik::localapi
