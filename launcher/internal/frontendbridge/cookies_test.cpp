#include "launcher/internal/frontendbridge/cookies.hpp"

#include <gtest/gtest.h>

#include "launcher/internal/frontendbridge/runtime.hpp"
#include "testing/cloud/cloud_standin.hpp"

namespace lumrik::frontendbridge {
namespace {

using nlohmann::json;
using standin::JsonAnswer;
using standin::Route;
using standin::Script;

constexpr std::string_view kID = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The domain is in mixed case on purpose: a result with ".shop.test" proves that the document was
// normalised and not passed through. Callers add the array brackets.
const std::string kCookie =
    R"({"domain":".Shop.Test","name":"sid","value":"1","path":"/","session":true,"secure":true,)"
    R"("hostOnly":false,"httpOnly":false,"sameSite":"lax","storeId":"0"})";

// All zeros and empty strings stand for success, so a wanted outcome of {} means "accepted". A
// wanted outcome without a request ID demands that the error carries none.
struct Outcome {
  int status = 0;
  int code = 0;
  std::string message;
  std::string requestID;
};
// Flattens a result so that one comparison serves success and failure. An error that is not a
// cookie error becomes -1/-1 with its text, which matches no expected row and so shows up in the
// failure output.
template <class T>
Outcome OutcomeOf(const base::Result<T>& r) {
  if (r) return {};
  const EnvironmentCookieError* e = EnvironmentCookieErrorOf(r.error());
  if (!e) return {-1, -1, r.error().Text()};
  EXPECT_EQ(r.error().Text(), e->message);
  return {e->status, e->code, e->message, e->requestID};
}
void ExpectOutcome(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.code, want.code);
  EXPECT_EQ(got.message, want.message);
  EXPECT_EQ(got.requestID, want.requestID);
}

// An empty token leaves the store unset, which is the signed-out state; that is a different case
// from having no store at all, and both are tested below.
std::shared_ptr<AuthTokenStore> SignedIn(std::string token, std::string user) {
  auto store = std::make_shared<AuthTokenStore>(credential::NewTokenStore("", nullptr));
  if (!token.empty()) {
    EXPECT_TRUE(store->Set(token, user));
  }
  return store;
}

class CookieRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_ = standin::StartForTest();
    ASSERT_TRUE(cloud_);
    rt_.environments = store_;
    rt_.cfg.AppURL = cloud_->BaseURL();
    rt_.authToken = SignedIn("tok", "u1");
  }
  void Answer(std::string method, json answer) {
    cloud_->SetScript(
        Script({Route(std::move(method), "/api/v1/profiles/cookies", {std::move(answer)})}));
  }
  auto Get(std::string_view id = kID) {
    return GetEnvironmentCookies(base::Context::Background(), rt_, {std::string(id)});
  }
  auto Replace(std::string document, std::string_view id = kID) {
    return ReplaceEnvironmentCookies(base::Context::Background(), rt_,
                                     {std::string(id), {std::move(document)}});
  }
  // The environment is free again: a start could reserve it now.
  void ExpectReleased() {
    // Finishing with the number just obtained gives the reservation back, so the check does not
    // itself leave the environment busy.
    auto op = store_->BeginMaintenance(kID);
    ASSERT_TRUE(op) << op.error().Text();
    store_->FinishMaintenance(kID, *op);
  }

  // The configuration holds its own pointer to the store, so a test that replaces this member must
  // also set the configuration's environments field.
  std::shared_ptr<environment::Store> store_ = std::make_shared<environment::Store>();
  std::unique_ptr<standin::CloudStandIn> cloud_;
  RuntimeConfig rt_;
};

TEST_F(CookieRoutesTest, GetGivesTheNormalisedDocument) {
  Answer("GET", JsonAnswer(200, R"({"code":0,"data":{"cookies":[)" + kCookie + "]}}"));
  // Blanks around the ID are trimmed but its upper case is kept, both in the answer and in the
  // query sent to the cloud.
  auto r = Get("  0F8FAD5B-D9CB-469F-A165-70867728950E ");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->EnvironmentID, "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_NE(r->Cookies.text.find(R"("domain":".shop.test")"), std::string::npos) << r->Cookies.text;
  // Checking the encoded prefix also fixes the member order and shows that the cookies go out as a
  // JSON array, not as a quoted string.
  auto body = base::json::EncodeRecord(*r);
  EXPECT_TRUE(
      body.starts_with(R"({"environment_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","cookies":[{)"))
      << body;

  auto requests = cloud_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "uuid=0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(requests[0].Header("Authorization").value_or(""), "Bearer tok");
  ExpectReleased();
}

TEST_F(CookieRoutesTest, ReplaceSendsTheNormalisedDocument) {
  Answer("PUT", JsonAnswer(200, R"({"code":0,"data":{"ok":true}})"));
  auto r = Replace("[" + kCookie + "]");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(base::json::EncodeRecord(*r),
            R"({"ok":true,"environment_id":")" + std::string(kID) + R"("})");
  auto requests = cloud_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The body is parsed before it is compared, so the order of its members does not matter.
  auto sent = json::parse(requests[0].body);
  EXPECT_EQ(sent["uuid"], kID);
  EXPECT_EQ(sent["cookies"][0]["domain"], ".shop.test");
  ExpectReleased();
}

// Refusals decided before the cloud is asked; none of them calls it, and none leaves the
// environment reserved.
TEST_F(CookieRoutesTest, RefusalsBeforeTheCloud) {
  const Outcome auth{401, 140103, "authentication is required"};
  const Outcome busy{409, 140101, "environment is busy"};
  struct Case {
    std::string name;
    // Gets the configuration copy of its own case; null leaves that copy as it is.
    std::function<void(RuntimeConfig&)> setup;
    std::string id;
    Outcome want;
  };
  std::uint64_t held = 0;
  // The "reserved" row has to stay last. The store is replaced for each case, and the checks after
  // the loop finish that row's reservation, by its number in held, on the store that the last case
  // left behind.
  const std::vector<Case> cases = {
      {"invalid ID", nullptr, "not-a-uuid", {400, 10001, "environment ID is invalid"}},
      {"signed out", [](auto& rt) { rt.authToken = SignedIn("", ""); }, std::string(kID), auth},
      {"no token store", [](auto& rt) { rt.authToken = nullptr; }, std::string(kID), auth},
      {"no store",
       [](auto& rt) { rt.environments = nullptr; },
       std::string(kID),
       {503, 140108, "Cookie synchronization is unavailable"}},
      {"starting", [this](auto&) { ASSERT_TRUE(store_->BeginStart({std::string(kID)})); },
       std::string(kID), busy},
      {"reserved", [&](auto&) { held = *store_->BeginMaintenance(kID); }, std::string(kID), busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store and configuration for each case keep a start or a reservation from leaking
    // into the next one. The setups read store_ when they are called, so they act on the new
    // store.
    store_ = std::make_shared<environment::Store>();
    RuntimeConfig rt = rt_;
    rt.environments = store_;
    if (c.setup) c.setup(rt);
    ExpectOutcome(OutcomeOf(GetEnvironmentCookies(base::Context::Background(), rt, {c.id})),
                  c.want);
    ExpectOutcome(
        OutcomeOf(ReplaceEnvironmentCookies(base::Context::Background(), rt, {c.id, {"[]"}})),
        c.want);
  }
  EXPECT_TRUE(cloud_->Requests().empty());
  // The reservation of another caller is left alone.
  EXPECT_TRUE(store_->FinishMaintenance(kID, held));
  // The reservation has just been finished, so the refusal that follows comes from the shutdown
  // and not from a busy environment.
  store_->BeginShutdown();
  rt_.environments = store_;
  ExpectOutcome(OutcomeOf(Get()), {503, 140108, "Cookie synchronization is unavailable"});
}

TEST_F(CookieRoutesTest, CloudRefusals) {
  struct Case {
    std::string name;
    json answer;
    // Reading and replacing have separate expectations because a 413 differs: a replacement
    // reports the file as too large, while a read, which sent no document, reports the service as
    // unavailable.
    Outcome get;
    Outcome put;
  };
  auto refusal = [](int status, std::string envelope) {
    return JsonAnswer(status, std::move(envelope));
  };
  const Outcome unavailable{503, 140108, "Cookie synchronization is unavailable"};
  // The code in the envelope outranks the HTTP status: 30024 gives 409/140102 with a 403 as well
  // as with a 200. A 404 is reported as forbidden.
  const std::vector<Case> cases = {
      {"401",
       refusal(401, R"({"code":0,"request_id":"r1"})"),
       {401, 140103, "authentication is required", "r1"},
       {401, 140103, "authentication is required", "r1"}},
      {"404",
       refusal(404, R"({"code":0,"request_id":"r2"})"),
       {403, 140104, "Cookie access is forbidden", "r2"},
       {403, 140104, "Cookie access is forbidden", "r2"}},
      {"409",
       refusal(409, "{}"),
       {409, 140101, "environment is busy"},
       {409, 140101, "environment is busy"}},
      {"413",
       refusal(413, R"({"code":0,"request_id":"r3"})"),
       {503, 140108, "Cookie synchronization is unavailable", "r3"},
       {413, 140107, "Cookie file is too large", "r3"}},
      {"sync disabled with 403",
       refusal(403, R"({"code":30024,"request_id":"r4"})"),
       {409, 140102, "Cookie synchronization is disabled", "r4"},
       {409, 140102, "Cookie synchronization is disabled", "r4"}},
      {"sync disabled in a 200",
       refusal(200, R"({"code":30024})"),
       {409, 140102, "Cookie synchronization is disabled"},
       {409, 140102, "Cookie synchronization is disabled"}},
      {"500", refusal(500, "{}"), unavailable, unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "*" method lets one scripted answer serve both the GET and the PUT.
    cloud_->SetScript(Script({Route("*", "/api/v1/profiles/cookies", {c.answer})}));
    ExpectOutcome(OutcomeOf(Get()), c.get);
    ExpectOutcome(OutcomeOf(Replace("[]")), c.put);
  }
  // An unreadable document from the cloud, and no cloud at all.
  Answer("GET", JsonAnswer(200, R"({"code":0,"data":{"cookies":[{"name":1}]}})"));
  // The same bad record sent by a caller is a 400. Coming from the cloud it is not the caller's
  // mistake, so it counts as unavailable.
  ExpectOutcome(OutcomeOf(Get()), unavailable);
  // Nothing is expected to listen on this port, so the call fails without any HTTP status to map.
  rt_.cfg.AppURL = "http://127.0.0.1:1";
  ExpectOutcome(OutcomeOf(Get()), unavailable);
  ExpectReleased();
}

TEST_F(CookieRoutesTest, DocumentRefusalsOfAReplacement) {
  struct Case {
    std::string name;
    std::string document;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"duplicates",
       "[" + kCookie + "," + kCookie + "]",
       {400, 140106, "Cookie document contains duplicate Cookies"}},
      {"not an array", "{}", {400, 140105, "Cookie document is invalid"}},
      {"bad record", R"([{"name":1}])", {400, 140105, "Cookie document is invalid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOutcome(OutcomeOf(Replace(c.document)), c.want);
  }
  // No cloud answer is scripted in this test: the document is checked before anything is sent.
  EXPECT_TRUE(cloud_->Requests().empty());
  ExpectReleased();
}

TEST(CookieRouteBody, Decoding) {
  const Outcome invalid{400, 140105, "Cookie request is not valid JSON"};
  const Outcome tooLarge{413, 140107, "Cookie file is too large"};
  // With its two brackets this makes a document of exactly the maximum size; the row with one more
  // blank is one byte over. The limit counts the document alone, since the accepted body is 12
  // bytes longer than the document it wraps.
  const std::string big(cookiedoc::MaximumJSONSize - 2, ' ');
  struct Case {
    std::string name;
    std::string body;
    Outcome want;
    std::string cookies;  // when accepted
  };
  // The document is taken out as written, inner blanks included, and its elements are not checked
  // yet: [1, 2] passes here. A missing member has its own message, apart from bad syntax. The last
  // row is all blanks, yet it is refused for its size and not its syntax, so the length is checked
  // before parsing.
  const std::vector<Case> cases = {
      {"document", R"( {"cookies": [1, 2]} )", {}, "[1, 2]"},
      {"member in another case", R"({"Cookies":[]})", {}, "[]"},
      {"environment_id in the body", R"({"cookies":[],"environment_id":"x"})", invalid},
      {"second value", R"({"cookies":[]} {})", invalid},
      {"trailing text", R"({"cookies":[]}x)", invalid},
      {"syntax", R"({"cookies":)", invalid},
      {"empty body", "", invalid},
      {"no cookies", "{}", {400, 140105, "Cookie document must be a JSON array"}},
      {"document of 16 MiB", R"({"cookies":[)" + big + "]}", {}, "[" + big + "]"},
      {"document of 16 MiB + 1", R"({"cookies":[ )" + big + "]}", tooLarge},
      {"body over its limit", std::string(kEnvironmentCookieMaxRequestBytes + 1, ' '), tooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeReplaceEnvironmentCookies(c.body);
    ExpectOutcome(OutcomeOf(r), c.want);
    if (r) {
      EXPECT_EQ(r->Cookies.text, c.cookies);
    }
  }
}

TEST(CookieRouteBody, RoutePath) {
  // Exactly one non-empty segment may stand between the prefix and "/cookies". "abc" matches
  // although it is no UUID, so a matching path says nothing about the ID being valid.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/fe-bridge/environments/abc/cookies", true},   {"/fe-bridge/environments//cookies", false},
      {"/fe-bridge/environments/a/b/cookies", false},  {"/fe-bridge/environments/cookies", false},
      {"/fe-bridge/environments/abc/cookies/", false}, {"/other/environments/abc/cookies", false},
  };
  for (const auto& [path, want] : cases)
    EXPECT_EQ(IsEnvironmentCookieRoutePath(path), want) << path;
}

}  // namespace
}  // namespace lumrik::frontendbridge
