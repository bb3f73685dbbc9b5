#include "launcher/internal/frontendbridge/envroutes.hpp"

#include <gtest/gtest.h>

#include "base/http_recorder_test.hpp"
#include "launcher/internal/buildinfo/buildinfo.hpp"
#include "launcher/internal/frontendbridge/frontendbridge.hpp"
#include "launcher/internal/frontendbridge/scriptedupdates_test.hpp"
#include "testing/cloud/cloud_standin.hpp"

namespace lumrik::frontendbridge {
namespace {

using base::HttpHeader;
using base::json::Json;
using base::testsupport::MakeRequest;
using base::testsupport::ResponseRecorder;
using standin::JsonAnswer;
using standin::Route;
using standin::Script;
using testsupport::ScriptedUpdates;

// The one origin that SetUp allows; requests that carry it pass the origin rule.
constexpr const char* kListed = "https://listed.example";
constexpr const char* kID = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct Answer {
  int status = 0;
  Json body;
  ResponseRecorder w;
  // Gives 0 when the body is no object or has no code, as accepted answers do, so 0 can be read as
  // "not refused".
  int code() const {
    return body.is_object() && body.contains("code") ? body["code"].get<int>() : 0;
  }
  std::string message() const { return body.is_object() ? body.value("message", "") : ""; }
};

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_ = standin::StartForTest();
    ASSERT_TRUE(cloud_);
    Start({kListed});
  }
  // Options are read here, once. Changing updates_ afterwards has no effect on a server that
  // already runs.
  void Start(std::vector<std::string> origins) {
    appconfig::Config cfg;
    cfg.Channel = std::string(buildinfo::Channel);
    cfg.AppURL = cloud_->BaseURL();
    cfg.HTTPAllowedOrigins = std::move(origins);
    Options o;
    o.Updates = updates_;
    // Records the address instead of opening a browser, so tests can check both what was handed
    // over and that nothing was.
    o.OpenExternalURL = [this](std::string_view url) -> base::Result<> {
      opened_.emplace_back(url);
      return base::Ok();
    };
    server_ = NewServer(cfg, o);
    handler_ = server_->Handler();
  }
  // Calls the handler directly, with no socket. A body that does not parse is no failure here: it
  // leaves the JSON null, and the raw text stays in the recorder for exact comparisons.
  Answer Serve(std::string method, std::string target, std::vector<HttpHeader> headers = {},
               std::string body = {}) {
    auto req =
        MakeRequest(std::move(method), std::move(target), std::move(headers), std::move(body));
    Answer a;
    handler_(req, a.w);
    a.status = a.w.Status();
    auto parsed = base::json::Parse(a.w.body);
    if (parsed) a.body = *parsed;
    return a;
  }
  // A trusted call with a JSON body.
  Answer Post(std::string path, std::string body) {
    // Carries the listed origin and the JSON content type, so the request gets past those two
    // rules and reaches the body checks.
    return Serve("POST", "/fe-bridge" + path,
                 {{"Origin", kListed}, {"Content-Type", "application/json"}}, std::move(body));
  }
  // Sign-in asks the cloud whom a token belongs to; this scripts the answer to that question.
  void Me(Json answer) {
    cloud_->SetScript(Script({Route("GET", "/api/v1/auth/me", {std::move(answer)})}));
  }

  // Shared with the server, so a test can change the scripted results between requests and read
  // what was recorded.
  std::shared_ptr<ScriptedUpdates> updates_ = std::make_shared<ScriptedUpdates>();
  std::unique_ptr<standin::CloudStandIn> cloud_;
  std::shared_ptr<Server> server_;
  base::HttpHandler handler_;
  std::vector<std::string> opened_;
};

// Each route checks its method, then its origin rule, then its body, and answers its own
// refusals; the envelope's HTTP status is always 200.
TEST_F(RoutesTest, MethodOriginAndBodyRules) {
  const std::vector<HttpHeader> json = {{"Origin", kListed}, {"Content-Type", "application/json"}};
  const std::vector<HttpHeader> evil = {{"Origin", "https://evil.example"},
                                        {"Content-Type", "application/json"}};
  // Only the origin is missing; the content type is right, so a refusal for these headers is not
  // about the body's type.
  const std::vector<HttpHeader> none = {{"Content-Type", "application/json"}};
  struct Case {
    std::string method, path;
    std::vector<HttpHeader> headers;
    std::string body;
    int code;
    std::string message;
    // Left empty by the rows that are not method refusals, which then demand that there is no
    // Allow header.
    std::string allow = "";
  };
  const std::string id = std::string(R"({"environment_id":")") + kID + R"("})";
  // Codes tell the stages apart: 10007 for the method, 10003 for the origin, 10001 for the body.
  // Nobody is signed in, yet a cookie PUT with a bad body gets 140105 and not 140103, so the body
  // is decoded before the sign-in is checked. The cookie route words its origin refusal
  // differently from the other routes ("origin is not allowed").
  const std::vector<Case> cases = {
      {"GET", "/environments/open", json, "", 10007, "method not allowed", "POST"},
      {"POST", "/environments/open", none, id, 10003, "origin not allowed"},
      {"POST",
       "/environments/open",
       {{"Origin", kListed}, {"Content-Type", "text/plain"}},
       id,
       10001,
       "content type must be application/json"},
      {"POST", "/environments/open", json, R"({"environment_id":"x","more":1})", 10001,
       "invalid json body"},
      {"POST", "/environments/open", json, R"({"environment_id":"x"})", 10001,
       "environment_id must be a valid UUID"},
      {"POST", "/environments/close", json, id, 140005, "environment is not running"},
      {"POST", "/environments/close", evil, id, 10003, "origin not allowed"},
      {"PUT", "/token", json, "", 10007, "method not allowed", "DELETE, GET, POST"},
      {"DELETE", "/token", none, "", 10003, "origin not allowed"},
      {"POST", "/token", json, R"({"token":"  "})", 10001, "token is required"},
      {"POST", "/token", json, R"({"token":"t","user_id":"u"})", 10001, "invalid json body"},
      {"POST", "/system/open-page", json, R"({"url":"ftp://example.com/"})", 10001,
       "url scheme must be http or https"},
      {"POST", "/system/open-page", none, R"({"url":"https://example.com/"})", 10003,
       "origin not allowed"},
      {"POST", "/update/check", none, "", 10003, "origin not allowed"},
      {"GET", "/update/apply", json, "", 10007, "method not allowed", "POST"},
      // The proxy check admits a request without Origin, but not a foreign one.
      {"POST", "/proxies/check", none, R"({"mode":"direct"})", 10001,
       "mode must be proxy or local"},
      {"POST", "/proxies/check", evil, R"({"mode":"local"})", 10003, "origin not allowed"},
      {"POST", "/proxies/check", none, R"({"type":"http","host":"h","port":1})", 140002,
       "proxy check service is unavailable"},
      {"DELETE", "/environments/" + std::string(kID) + "/cookies", json, "", 10007,
       "method not allowed", "GET, PUT"},
      {"GET", "/environments/" + std::string(kID) + "/cookies", none, "", 10003,
       "origin is not allowed"},
      {"GET", "/environments/" + std::string(kID) + "/cookies", json, "", 140103,
       "authentication is required"},
      {"PUT",
       "/environments/" + std::string(kID) + "/cookies",
       {{"Origin", kListed}, {"Content-Type", "text/plain"}},
       "{}",
       10001,
       "content type must be application/json"},
      {"PUT", "/environments/" + std::string(kID) + "/cookies", json,
       R"({"cookies":[],"environment_id":"x"})", 140105, "Cookie request is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto a = Serve(c.method, "/fe-bridge" + c.path, c.headers, c.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.code(), c.code) << a.w.body;
    EXPECT_EQ(a.message(), c.message);
    EXPECT_EQ(a.w.Header("Allow"), c.allow);
    // The headers against caching are required on refusals too, whatever the reason for the
    // refusal.
    if (c.path.ends_with("/cookies")) {
      EXPECT_EQ(a.w.Header("Cache-Control"), "no-store");
      EXPECT_EQ(a.w.Header("Pragma"), "no-cache");
    }
  }
  // The refused open-page rows did not reach the opener.
  EXPECT_TRUE(opened_.empty());
}

TEST_F(RoutesTest, CookieRouteTrustsOnlyExactOrigins) {
  // The request's origin is covered only by the wildcard. The cookie route still refuses it and
  // sends no allow-origin header, so a browser does not let a page from that origin read even the
  // refusal.
  Start({"*"});
  auto a = Serve("GET", std::string("/fe-bridge/environments/") + kID + "/cookies",
                 {{"Origin", kListed}});
  EXPECT_EQ(a.code(), 10003);
  EXPECT_EQ(a.message(), "origin is not allowed");
  EXPECT_EQ(a.w.Header("Access-Control-Allow-Origin"), "");
}

TEST_F(RoutesTest, SignInAndOut) {
  struct Step {
    std::string name;
    Json cloud;
    std::string token;
    int code;  // 0: accepted
    bool hasToken;
  };
  // The steps build on one another and must keep this order. "t1" is stored by the first one and
  // survives the 503 and the 500, which say nothing about the token; the 401 in the last step then
  // leaves no token at all. The three failures also get three different codes.
  const std::vector<Step> steps = {
      {"accepted", JsonAnswer(200, R"({"code":0,"data":{"uid":"user-1"}})"), "t1", 0, true},
      {"cloud unavailable", JsonAnswer(503, "{}"), "t2", 140002, true},
      {"cloud fails", JsonAnswer(500, "{}"), "t2", 10000, true},
      {"refused", JsonAnswer(401, "{}"), "t3", 10002, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Me(s.cloud);
    auto a = Post("/token", Json{{"token", s.token}}.dump());
    if (s.code == 0) {
      EXPECT_EQ(a.w.body, "{\"has_token\":true,\"ok\":true}\n");
    } else {
      EXPECT_EQ(a.code(), s.code) << a.w.body;
    }
    // Sent without an Origin header: reading the token state is allowed that way, while changing
    // it is not.
    auto state = Serve("GET", "/fe-bridge/token");
    EXPECT_EQ(state.w.body, s.hasToken ? "{\"has_token\":true}\n" : "{\"has_token\":false}\n");
  }
  // The last step left no token, so another sign-in is needed to give the DELETE something to
  // remove.
  Me(JsonAnswer(200, R"({"code":0,"data":{"uid":"user-1"}})"));
  ASSERT_EQ(Post("/token", R"({"token":"t4"})").code(), 0);
  auto out = Serve("DELETE", "/fe-bridge/token", {{"Origin", kListed}});
  EXPECT_EQ(out.w.body, "{\"has_token\":false,\"ok\":true}\n");
  EXPECT_EQ(Serve("GET", "/fe-bridge/token").w.body, "{\"has_token\":false}\n");
}

TEST_F(RoutesTest, CookiesOfTheSignedInUser) {
  cloud_->SetScript(Script(
      {Route("GET", "/api/v1/auth/me", {JsonAnswer(200, R"({"code":0,"data":{"uid":"user-1"}})")}),
       Route("GET", "/api/v1/profiles/cookies",
             {JsonAnswer(200, R"({"code":0,"data":{"cookies":[]}})")}),
       Route("PUT", "/api/v1/profiles/cookies",
             {JsonAnswer(200, R"({"code":0,"data":{"ok":true}})")})}));
  ASSERT_EQ(Post("/token", R"({"token":"tok"})").code(), 0);
  const std::string path = std::string("/fe-bridge/environments/") + kID + "/cookies";
  auto got = Serve("GET", path, {{"Origin", kListed}});
  EXPECT_EQ(got.w.body, std::string(R"({"environment_id":")") + kID + R"(","cookies":[]})" + "\n");
  EXPECT_EQ(got.w.Header("Cache-Control"), "no-store");
  auto put = Serve("PUT", path, {{"Origin", kListed}, {"Content-Type", "application/json"}},
                   R"({"cookies":[]})");
  EXPECT_EQ(put.w.body, std::string(R"({"ok":true,"environment_id":")") + kID + R"("})" + "\n");
  // The sign-in request is left out; the check is that the cookie calls carry the token stored at
  // sign-in.
  for (const auto& r : cloud_->Requests())
    if (r.path == "/api/v1/profiles/cookies") {
      EXPECT_EQ(r.Header("Authorization").value_or(""), "Bearer tok");
    }
}

TEST_F(RoutesTest, OpenPageHandsTheEncodedAddressToTheOpener) {
  // The JSON escapes stand for plain quotes in the address. The opener gets a re-encoded form and
  // not the received text: the scheme in lower case, the blank as %20 and each quote as %22.
  auto a = Post("/system/open-page", R"({"url":"HTTPS://example.com/a b?q=\"x\""})");
  EXPECT_EQ(a.w.body, "{\"ok\":true}\n");
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.com/a%20b?q=%22x%22"});
}

TEST_F(RoutesTest, UpdateCheckAndApply) {
  autoupdate::Status checking;
  checking.state = "checking";
  struct Case {
    std::string name;
    autoupdate::Manager::CheckResult check;
    int status;
    std::string body;  // an accepted answer, or the envelope's message
    int code = 0;
  };
  // An accepted check answers with a real 202, while refusals stay at HTTP 200 with code 10005 in
  // the envelope. With no error and started false, an update is ready. A busy manager is reported
  // in its own words; another error, such as "disk full", is replaced by a general message that
  // points to the client log.
  const std::vector<Case> cases = {
      {"started",
       {checking, true, std::nullopt},
       202,
       "{\"accepted\":true,\"state\":\"checking\"}\n"},
      {"ready", {checking, false, std::nullopt}, 200, "update is already ready to apply", 10005},
      {"busy",
       {checking, false, autoupdate::ErrBusy},
       200,
       "an update operation is already running",
       10005},
      {"other",
       {checking, false, base::Error("disk full")},
       200,
       "无法检查客户端更新，请查看客户端日志后重试",
       10005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updates_->check = c.check;
    // No body and no content type are sent, which the update routes accept.
    auto a = Serve("POST", "/fe-bridge/update/check", {{"Origin", kListed}});
    EXPECT_EQ(a.status, c.status);
    // A code of 0 marks an accepted case, whose raw body is compared, final newline included;
    // otherwise the text is the message in the envelope.
    if (c.code) {
      EXPECT_EQ(a.code(), c.code);
      EXPECT_EQ(a.message(), c.body);
    } else {
      EXPECT_EQ(a.w.body, c.body);
    }
  }
  auto applied = Serve("POST", "/fe-bridge/update/apply", {{"Origin", kListed}});
  EXPECT_EQ(applied.status, 202);
  EXPECT_EQ(applied.w.body, "{\"accepted\":true,\"state\":\"applying\"}\n");
  EXPECT_EQ(updates_->applied, (std::pair<bool, bool>{true, true}));
  // The error's own text must not appear in the answer; the caller gets the general message.
  updates_->apply = base::Fail(base::Error("no package"));
  auto refused = Serve("POST", "/fe-bridge/update/apply", {{"Origin", kListed}});
  EXPECT_EQ(refused.code(), 10005);
  EXPECT_EQ(refused.message(), "无法启动客户端更新，请查看客户端日志后重试");

  // The running server keeps its own reference to the manager, so dropping this one takes effect
  // only with the new server built next.
  updates_ = nullptr;
  Start({kListed});
  for (const char* path : {"/fe-bridge/update/check", "/fe-bridge/update/apply"}) {
    auto a = Serve("POST", path, {{"Origin", kListed}});
    // The routes are registered even without a manager. Their 503 reaches the client as code
    // 140002 in the envelope.
    EXPECT_EQ(a.code(), 140002);
    EXPECT_EQ(a.message(), "updates are unavailable");
  }
}

// The open's outcome goes to the cloud in the background when a user is signed in, also
// when the open failed; without one nothing is reported.
TEST_F(RoutesTest, OpenReportsItsResultForASignedInUser) {
  // The 404 on the profile makes the open fail early, so the test gets a definite failure to
  // report.
  cloud_->SetScript(Script({Route("GET", "/api/v1/profiles/detail",
                                  {JsonAnswer(404, R"({"code":0,"request_id":"rq"})")}),
                            Route("POST", "/api/v1/profiles/open-result",
                                  {JsonAnswer(200, R"({"code":0,"data":{}})")})}));
  // Builds a new store, token store and application for each call, so the second open takes
  // nothing over from the first. An empty token leaves the user signed out.
  auto openWith = [&](std::string token) {
    RuntimeConfig cfg;
    cfg.cfg.AppURL = cloud_->BaseURL();
    cfg.environments = std::make_shared<environment::Store>();
    cfg.authToken = std::make_shared<AuthTokenStore>(credential::NewTokenStore("", nullptr));
    if (!token.empty()) {
      EXPECT_TRUE(cfg.authToken->Set(token, "user-1"));
    }
    RuntimeApplication app(cfg);
    auto r = app.Open(base::Context::Background(), {kID});
    // The report runs in the background, and the application ends its task group when it goes out
    // of scope. Without this wait, the number of recorded reports would depend on timing.
    app.WaitReports();
    return r;
  };
  auto signedIn = openWith("tok");
  ASSERT_FALSE(signedIn);
  const APIError* api = signedIn.error().As<APIError>();
  ASSERT_TRUE(api);
  // The cloud's status and request ID both survive the mapping to an APIError.
  EXPECT_EQ(api->status, 404);
  EXPECT_EQ(api->requestID, "rq");
  // Filters the recorded requests afresh on each call, as the profile lookups are recorded as
  // well.
  auto reports = [&] {
    std::vector<standin::RecordedRequest> out;
    for (auto& r : cloud_->Requests())
      if (r.path == "/api/v1/profiles/open-result") out.push_back(r);
    return out;
  };
  ASSERT_EQ(reports().size(), 1u);
  // Compared as JSON, so member order does not matter. The failed open is reported with success
  // false.
  EXPECT_EQ(Json::parse(reports()[0].body), (Json{{"uuid", kID}, {"success", false}}));
  EXPECT_EQ(reports()[0].Header("Authorization").value_or(""), "Bearer tok");

  // The signed-out open fails too. The count still includes the first report, so staying at 1
  // means that nothing was added.
  ASSERT_FALSE(openWith(""));
  EXPECT_EQ(reports().size(), 1u);
}

}  // namespace
}  // namespace lumrik::frontendbridge
