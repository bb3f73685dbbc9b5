/*
 * Exercises the bridge in process: requests are built in memory, passed to the server's handler or
 * straight to a helper, and the recorded response is compared with a table of expected outcomes.
 * Application failures travel as an HTTP 200 whose JSON body holds a code and message, so the
 * tests read the code as well as the status. BridgeTest shares one server and one scripted update
 * source between its parts, while tests that need other origins or no update source build their
 * own server. The later tests call the origin, body, error and identity helpers without a server.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/http_recorder_test.hpp"
#include "launcher/internal/buildinfo/buildinfo.hpp"
#include "launcher/internal/frontendbridge/frontendbridge.hpp"
#include "launcher/internal/frontendbridge/runtime.hpp"
#include "launcher/internal/frontendbridge/scriptedupdates_test.hpp"

namespace lumrik::frontendbridge {
namespace {

using base::HttpHeader;
using base::json::Json;
using base::testsupport::MakeRequest;
using base::testsupport::ResponseRecorder;

// Written with capitals, an explicit default port and a path, so a comparison with the raw text
// would fail. The origin derived from it has to come out as kAppOrigin.
constexpr const char* kApp = "https://App.Lumrik.example:443/console";
constexpr const char* kAppOrigin = "https://app.lumrik.example";
constexpr const char* kListed = "https://listed.example";

using testsupport::ScriptedUpdates;

// The default origins are untidy on purpose: one is padded with spaces, one is empty and one ends
// in a slash. A server built from them must still start and answer.
appconfig::Config config(std::vector<std::string> origins = {" https://listed.example ", "",
                                                             "https://trailing.example/"}) {
  appconfig::Config cfg;
  cfg.Channel = std::string(buildinfo::Channel);
  cfg.AppName = "Lumrik <Test>";
  cfg.AppURL = kApp;
  cfg.HTTPAllowedOrigins = std::move(origins);
  return cfg;
}

// Keeps the recorder next to the copied status and body, so a test can still ask for response
// headers after the handler has returned.
struct Answer {
  int status;
  std::string body;
  ResponseRecorder w;
  // Gives 0 when the body is not JSON, is not an object or has no code. A zero therefore means "no
  // failure envelope", for a plain 404 page just as for a successful answer.
  int code() const {
    auto j = base::json::Parse(body);
    return j && j->is_object() && j->contains("code") ? (*j)["code"].get<int>() : 0;
  }
  std::string message() const {
    auto j = base::json::Parse(body);
    return j && j->is_object() && j->contains("message") ? (*j)["message"].get<std::string>() : "";
  }
};

// Runs the handler to completion before reading the recorder. The status and body are copied
// afterwards because they are not known until the call returns.
Answer serve(const base::HttpHandler& h, std::string method, std::string target,
             std::vector<HttpHeader> headers = {}, std::string body = {}) {
  auto req = MakeRequest(std::move(method), std::move(target), std::move(headers), std::move(body));
  Answer a;
  h(req, a.w);
  a.status = a.w.Status();
  a.body = a.w.body;
  return a;
}

class BridgeTest : public ::testing::Test {
 protected:
  // The update source is passed as a shared pointer, so a test can change its state after the
  // server is built and expect the next request to see the change.
  void SetUp() override {
    Options o;
    o.LocalAPI = {true, "127.0.0.1", 49300, "http://127.0.0.1:49300"};
    o.Updates = updates;
    server = NewServer(config(), o);
    handler = server->Handler();
  }
  std::shared_ptr<ScriptedUpdates> updates = std::make_shared<ScriptedUpdates>();
  std::shared_ptr<Server> server;
  // Declared last and so destroyed first: the handler goes before the server, and the server
  // before the fixture's hold on the update source.
  base::HttpHandler handler;
};

// Separates three kinds of failure. A path outside the prefix gets a plain 404, a malformed escape
// gets a 400, and a wrong route or method inside the prefix gets an HTTP 200 with an envelope.
// Matching uses whole segments of the decoded path: %68ealth reaches health, while /fe-bridgeX and
// a trailing slash do not match.
TEST_F(BridgeTest, RoutesCheckTheirMethodAndAnswerEnvelopes) {
  struct Case {
    std::string method, target;
    std::vector<HttpHeader> headers;
    int status, code;  // code 0: not an envelope
    std::string message, allow;
  };
  const Case cases[] = {
      {"GET", "/fe-bridge/health", {}, 200, 0, "", ""},
      {"HEAD", "/fe-bridge/health", {}, 200, 10007, "method not allowed", "GET"},
      {"POST", "/fe-bridge/environments/status", {}, 200, 10007, "method not allowed", "GET"},
      {"GET", "/fe-bridge/%68ealth", {}, 200, 0, "", ""},
      {"GET", "/fe-bridge/unknown", {}, 200, 10004, "route not found", ""},
      {"GET", "/fe-bridge", {}, 200, 10004, "route not found", ""},
      {"GET", "/fe-bridge/health/", {}, 200, 10004, "route not found", ""},
      {"GET", "/fe-bridgeX/health", {}, 404, 0, "", ""},
      {"GET", "/other", {}, 404, 0, "", ""},
      {"GET", "/fe-bridge/%zz", {}, 400, 0, "", ""},
      {"GET", "/fe-bridge/ws", {}, 200, 10001, "websocket upgrade required", ""},
      {"GET",
       "/fe-bridge/ws",
       {{"Upgrade", "websocket"},
        {"Connection", "keep-alive, Upgrade"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Sec-WebSocket-Version", "12"}},
       200,
       10001,
       "websocket upgrade required",
       ""},
      // The WebSocket route checks its origin before its method.
      {"POST",
       "/fe-bridge/ws",
       {{"Origin", "https://evil.example"}},
       200,
       10003,
       "origin not allowed",
       ""},
      {"POST", "/fe-bridge/ws", {}, 200, 10007, "method not allowed", "GET"},
      {"GET",
       "/fe-bridge/ws",
       {{"Origin", "https://evil.example"}},
       200,
       10003,
       "origin not allowed",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto a = serve(handler, c.method, c.target, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code) << a.body;
    if (c.code) {
      EXPECT_EQ(a.message(), c.message);
    }
    // Compared in all cases, so an empty expectation also proves that answers other than the
    // method refusals carry no Allow header.
    EXPECT_EQ(a.w.Header("Allow"), c.allow);
    if (c.status == 404) {
      EXPECT_EQ(a.body, "404 page not found\n");
    }
  }
}

// Compares whole bodies, so key order, escaping and the final newline are part of the contract.
// The health and app bodies list their keys alphabetically, whereas local-api keeps the order
// enabled, host, port, base_url. The app URL is returned as configured, not normalised.
TEST_F(BridgeTest, SimpleRoutesShowState) {
  const std::string channel(buildinfo::Channel), version(buildinfo::Version);
  const std::pair<std::string, std::string> cases[] = {
      {"/fe-bridge/health", "{\"channel\":\"" + channel + "\",\"client_version\":\"" + version +
                                "\",\"ok\":true,\"service\":\"lumrik-pwa-launcher\"}\n"},
      {"/fe-bridge/app", "{\"app_name\":\"Lumrik \\u003cTest\\u003e\",\"app_url\":\"" +
                             std::string(kApp) + "\",\"channel\":\"" + channel +
                             "\",\"client_version\":\"" + version + "\"}\n"},
      {"/fe-bridge/local-api",
       "{\"enabled\":true,\"host\":\"127.0.0.1\",\"port\":49300,\"base_url\":\"http://"
       "127.0.0.1:49300\"}\n"},
      {"/fe-bridge/environments/status", "[]\n"},
  };
  for (const auto& [target, want] : cases) {
    auto a = serve(handler, "GET", target);
    EXPECT_EQ(a.body, want) << target;
    EXPECT_EQ(a.w.Header("Content-Type"), "application/json; charset=utf-8");
  }

  // Changed after the server exists, which proves that the route asks the update source on each
  // request instead of keeping an early copy.
  updates->status.state = "ready";
  updates->status.revision = 7;
  auto a = serve(handler, "GET", "/fe-bridge/update/status");
  // The expectation comes from the record encoder, so this checks that the whole status passes
  // through unchanged. The field names themselves are spelled out in the test without an update
  // source.
  EXPECT_EQ(a.body, base::json::EncodeRecord(updates->status) + "\n");
}

// Default options leave out both the update source and the local API. The status route then
// answers with a disabled, idle record that still names the running version, and local-api drops
// host, port and base_url altogether.
TEST(BridgeNoUpdatesTest, UpdateStatusIsIdleAndNothingIsGated) {
  auto server = NewServer(config(), {});
  auto h = server->Handler();
  auto a = serve(h, "GET", "/fe-bridge/update/status");
  EXPECT_EQ(a.body, "{\"enabled\":false,\"revision\":0,\"state\":\"idle\",\"current_version\":\"" +
                        std::string(buildinfo::Version) +
                        "\",\"mandatory\":false,\"can_skip\":true}\n");
  EXPECT_EQ(serve(h, "GET", "/fe-bridge/local-api").body, "{\"enabled\":false}\n");
}

// A blocking update must stop the two gated routes whatever the method or spelling of the path,
// yet leave status readable. If the method were checked first, a GET on open would report 10007
// and the page would not learn that an update is required.
TEST_F(BridgeTest, MandatoryUpdateGatesOnlyOpenAndProxyCheck) {
  updates->blocks = true;
  struct Case {
    std::string method, target;
    int code;
  };
  const Case cases[] = {
      {"GET", "/fe-bridge/environments/open", 140001},     // before the method check
      {"POST", "/fe-bridge/environments/%6Fpen", 140001},  // the decoded path
      {"DELETE", "/fe-bridge/proxies/check", 140001},
      {"GET", "/fe-bridge/environments/status", 0},
      {"OPTIONS", "/fe-bridge/environments/open", -1},  // answered before the gate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = serve(handler, c.method, c.target);
    // A negative code marks the preflight, which has an empty body and so no envelope to read.
    if (c.code < 0) {
      EXPECT_EQ(a.status, 204);
      EXPECT_EQ(a.body, "");
      continue;
    }
    EXPECT_EQ(a.code(), c.code) << a.body;
    if (c.code) {
      // The text tells the user that this client version is no longer supported and that the
      // update must be completed. It is compared byte for byte.
      EXPECT_EQ(a.message(), "当前客户端版本已停止支持，请完成更新");
    }
  }
}

TEST(BridgeCORSTest, PreflightsAndOriginEcho) {
  struct Case {
    std::vector<std::string> origins;
    std::string method, target, origin;
    bool privateNetwork;
    std::string wantAllowOrigin;
    int wantStatus;
  };
  const std::vector<std::string> star = {"*"};
  // The application's own origin passes without being listed. In the case with two "*" entries, an
  // Origin header of "*" equals an entry literally and must still not count as an exact member on
  // the cookie route.
  const Case cases[] = {
      {{kListed}, "OPTIONS", "/fe-bridge/environments/open", kListed, true, kListed, 204},
      {{kListed}, "OPTIONS", "/fe-bridge/token", "https://evil.example", true, "", 204},
      {{kListed}, "OPTIONS", "/fe-bridge/anything/at/all", kAppOrigin, false, kAppOrigin, 204},
      {{kListed}, "OPTIONS", "/elsewhere", kListed, false, "", 404},
      {star, "GET", "/fe-bridge/health", "https://any.example", false, "https://any.example", 200},
      // The cookie route echoes exact members only, "*" in the set or not.
      {star, "GET", "/fe-bridge/environments/e1/cookies", "https://any.example", false, "", 200},
      {{"*", kListed},
       "OPTIONS",
       "/fe-bridge/environments/e1/cookies",
       kListed,
       false,
       kListed,
       204},
      {{"*", "*"}, "OPTIONS", "/fe-bridge/environments/e1/cookies", "*", false, "", 204},
      // The cookie rule sees the decoded path, as the routes do.
      {star, "OPTIONS", "/fe-bridge/environments/e1/%63ookies", "https://any.example", false, "",
       204},
      // An entry written with a trailing "/" matches no browser origin.
      {{"https://trailing.example/"},
       "GET",
       "/fe-bridge/health",
       "https://trailing.example",
       false,
       "",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.origin);
    // The origin list differs from case to case, so each case gets its own server.
    auto server = NewServer(config(c.origins), {});
    std::vector<HttpHeader> headers{{"Origin", c.origin}};
    if (c.privateNetwork) headers.push_back({"Access-Control-Request-Private-Network", "true"});
    auto a = serve(server->Handler(), c.method, c.target, headers);
    EXPECT_EQ(a.status, c.wantStatus) << a.body;
    EXPECT_EQ(a.w.Header("Access-Control-Allow-Origin"), c.wantAllowOrigin);
    if (!c.wantAllowOrigin.empty()) {
      // The echoed value depends on the request, so Vary keeps a cache from handing one origin's
      // answer to another.
      EXPECT_EQ(a.w.Header("Vary"), "Origin");
      EXPECT_EQ(a.w.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
      EXPECT_EQ(a.w.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
      // The private network permission is given when the request asks for it and is otherwise
      // absent.
      EXPECT_EQ(a.w.Header("Access-Control-Allow-Private-Network"), c.privateNetwork ? "true" : "");
    }
    if (c.wantStatus == 204) {
      EXPECT_EQ(a.body, "");
    }
    // The leading letter is left out so that the test catches both "cookies" and the escaped
    // "%63ookies" in the raw target. The no-cache headers are required on refused origins and
    // preflights too.
    if (c.target.ends_with("ookies")) {
      EXPECT_EQ(a.w.Header("Cache-Control"), "no-store");
      EXPECT_EQ(a.w.Header("Pragma"), "no-cache");
    }
  }
}

TEST(BridgeOriginTest, RulesOverTheOriginSet) {
  struct Case {
    std::vector<std::string> origins;
    std::string origin;  // "-": no header
    bool trusted, presentOnly;
  };
  const Case cases[] = {
      {{kListed}, kListed, true, true},
      {{kListed}, " https://listed.example ", true, true},
      {{kListed}, kAppOrigin, true, true},
      {{kListed}, "https://app.lumrik.example:443", false, false},
      {{kListed}, "https://LISTED.example", false, false},
      {{kListed}, "-", false, true},
      {{kListed}, "", false, true},
      {{kListed}, "https://evil.example", false, false},
      // "*" lets any page connect and read, never act.
      {{"*"}, "https://evil.example", false, true},
      {{"*"}, "*", false, true},
      {{"*"}, "-", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    std::vector<HttpHeader> headers;
    // A dash leaves the header out, while an empty string sends it with no value. Both must give
    // the same result.
    if (c.origin != "-") headers.push_back({"Origin", c.origin});
    auto req = MakeRequest("POST", "/fe-bridge/token", headers);
    const auto cfg = config(c.origins);
    EXPECT_EQ(AllowTrustedOriginRequest(req, cfg), c.trusted);
    EXPECT_EQ(AllowOrigin(OriginRule::kExact, req, cfg), c.trusted);
    EXPECT_EQ(AllowOrigin(OriginRule::kPresentOnly, req, cfg), c.presentOnly);
  }
}

// Scheme and host are lower-cased, path and query are dropped, and a port is dropped only when it
// is the default of that scheme: 80 disappears after http but stays after https. IPv6 brackets are
// kept. Input without a usable host gives an empty string.
TEST(BridgeOriginTest, AppOriginAsBrowsersSendIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://App.Lumrik.example:443/console?x=1", "https://app.lumrik.example"},
      {"HTTP://Local.example:80/", "http://local.example"},
      {"http://local.example:8080/a", "http://local.example:8080"},
      {"https://local.example:80", "https://local.example:80"},
      {"http://[::1]:80/", "http://[::1]"},
      {"/relative/only", ""},
      {"https://", ""},
      {"http://bad host/", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(OriginFromURL(in), want) << in;
}

TEST_F(BridgeTest, RequestsMustNameTheLoopbackAddressTheyReach) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:18765", true},
      {"localhost:18765", true},
      {"LocalHost:18765", true},
      {"[::1]:18765", true},
      {"127.0.0.1:18766", false},
      {"127.0.0.1", false},
      {"evil.example:18765", false},
      {"127.0.0.2:18765", false},
      {"[::1]", false},
      {"", false},
  };
  for (const auto& [host, allowed] : cases) {
    SCOPED_TRACE(host);
    // The second target lies outside the prefix, so this also fixes the order: the host is checked
    // before the route is looked up. An allowed host then ends in a plain 404 there, so the check
    // below only rules out code 10003.
    for (const char* target : {"/fe-bridge/environments/status", "/elsewhere"}) {
      auto a = serve(handler, "GET", target, {{"Host", host}});
      if (allowed) {
        EXPECT_NE(a.code(), 10003) << a.body;
      } else {
        EXPECT_EQ(a.code(), 10003) << a.body;
        EXPECT_EQ(a.message(), "host not allowed");
      }
    }
  }
  // Not even a preflight is answered for a foreign name.
  auto a = serve(handler, "OPTIONS", "/fe-bridge/health",
                 {{"Host", "rebound.example:18765"}, {"Origin", kListed}});
  // The origin is a listed one, so the missing CORS header shows that the host check comes before
  // the origin is considered.
  EXPECT_EQ(a.code(), 10003);
  EXPECT_EQ(a.w.Header("Access-Control-Allow-Origin"), "");
}

struct bodyRecord {
  std::string environment_id;
};

}  // namespace
}  // namespace lumrik::frontendbridge

namespace lumrik::base::json {
// A specialisation has to stand in the namespace of its template, so the test's namespaces close
// and reopen around it. It must also appear before DecodeJSONBody first uses the type.
template <>
struct Record<frontendbridge::bodyRecord> {
  static constexpr auto fields =
      std::tuple{Field("environment_id", &frontendbridge::bodyRecord::environment_id)};
};
}  // namespace lumrik::base::json

namespace lumrik::frontendbridge {
namespace {

// The content type is judged first: its case and well-formed parameters do not matter, but a
// parameter without a value is refused. The body must then be one object with known fields of the
// right type. Field names match in any case and trailing white space is allowed, while a second
// value is not.
TEST(BridgeBodyTest, JSONBodyRules) {
  struct Case {
    std::string contentType, body;
    int code;  // 0: accepted
    std::string message;
  };
  // The value alone is as long as the limit, so the key and quotes push the body over it. The text
  // is valid JSON, which leaves size as the reason for refusal.
  const std::string big = "{\"environment_id\":\"" + std::string(kMaxJSONBodyBytes, 'a') + "\"}";
  const Case cases[] = {
      {"application/json", "{\"environment_id\":\"e1\"}", 0, ""},
      {"Application/JSON; charset=utf-8", "{\"environment_id\":\"e1\"} \r\n\t", 0, ""},
      {"application/json;charset=\"utf-8\"", "{\"Environment_ID\":\"e1\"}", 0, ""},
      {"", "{}", 10001, "content type must be application/json"},
      {"text/plain", "{}", 10001, "content type must be application/json"},
      {"application/json; charset", "{}", 10001, "content type must be application/json"},
      {"application/jsonx", "{}", 10001, "content type must be application/json"},
      {"application/json", "", 10001, "invalid json body"},
      {"application/json", "{\"environment_id\":\"e1\"}{}", 10001, "invalid json body"},
      {"application/json", "{\"environment_id\":\"e1\"} x", 10001, "invalid json body"},
      {"application/json", "{\"environment_id\":\"e1\",\"extra\":1}", 10001, "invalid json body"},
      {"application/json", "{\"environment_id\":1}", 10001, "invalid json body"},
      {"application/json", big, 10001, "invalid json body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType + " " + c.body.substr(0, 60));
    std::vector<HttpHeader> headers;
    if (!c.contentType.empty()) headers.push_back({"Content-Type", c.contentType});
    auto req = MakeRequest("POST", "/fe-bridge/x", headers, c.body);
    ResponseRecorder w;
    auto got = DecodeJSONBody<bodyRecord>(req, w);
    if (c.code == 0) {
      ASSERT_TRUE(got) << w.body;
      EXPECT_EQ(got->environment_id, "e1");
      // On success the decoder must leave the response untouched, because the route writes its own
      // answer to it.
      EXPECT_EQ(w.body, "");
      continue;
    }
    // An empty result means the refusal has already been written to the response, so a route
    // simply returns.
    EXPECT_FALSE(got);
    Answer a{w.Status(), w.body, {}};
    EXPECT_EQ(a.code(), c.code);
    EXPECT_EQ(a.message(), c.message);
  }
}

// An error that is not an APIError is hidden behind a general message, so "secret detail" does not
// reach the page. Update errors share code 10005, and the busy error keeps its own text while
// others use the caller's fallback.
TEST(BridgeErrorsTest, ErrorWritersPickTheirEnvelope) {
  struct Case {
    const char* name;
    std::function<void(base::HttpResponseWriter&)> write;
    int code;
    std::string message, requestID;
  };
  // The APIError sits inside another error and has a cause of its own. The writer must find it
  // through the wrapping and send its message without "sign in" or "dial: refused". Its code is 0
  // with status 502, for which the expected envelope code is 140002.
  const base::Error wrapped = base::Wrap(
      NewAPIError(502, "backend failed", 0, "cloud-7", base::Error("dial: refused")), "sign in");
  const Case cases[] = {
      {"plain error", [](auto& w) { WriteAPIError(w, base::Error("secret detail")); }, 10000,
       "internal server error", ""},
      {"wrapped api error", [&](auto& w) { WriteAPIError(w, wrapped); }, 140002, "backend failed",
       "cloud-7"},
      {"own code", [](auto& w) { WriteAPIError(w, NewAPIError(409, "busy", 140004)); }, 140004,
       "busy", ""},
      {"update busy",
       [](auto& w) { WriteUpdateError(w, base::Wrap(autoupdate::ErrBusy, "check"), "fallback"); },
       10005, "an update operation is already running", ""},
      {"update other", [](auto& w) { WriteUpdateError(w, base::Error("disk"), "fallback"); }, 10005,
       "fallback", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w;
    c.write(w);
    Answer a{w.Status(), w.body, {}};
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.code(), c.code);
    EXPECT_EQ(a.message(), c.message);
    if (!c.requestID.empty()) {
      EXPECT_EQ(w.Header("X-Request-ID"), c.requestID);
    }
  }
}

// Long-running work may pick up a refreshed token, but only while the store still belongs to the
// user who started it. The provider therefore compares users at each call, whereas the request's
// own header stays fixed.
TEST(BridgeIdentityTest, BackgroundWorkFollowsTheSameUsersNewerToken) {
  RuntimeConfig cfg;
  cfg.authToken = std::make_shared<AuthTokenStore>(credential::NewTokenStore("", nullptr));
  ASSERT_TRUE(cfg.authToken->Set("first", "user-a"));

  auto [copy, user] = AuthenticatedRuntime(cfg);
  EXPECT_EQ(user, "user-a");
  EXPECT_EQ(copy.requestAuthorization, "Bearer first");
  EXPECT_EQ(cfg.requestAuthorization, "") << "the shared configuration keeps no snapshot";
  auto provider = CacheSyncAuthorization(copy);
  EXPECT_EQ(provider(), "Bearer first");

  ASSERT_TRUE(cfg.authToken->Set("newer", "user-a"));
  EXPECT_EQ(provider(), "Bearer newer");
  EXPECT_EQ(copy.AuthorizationHeader(), "Bearer first") << "the request keeps its snapshot";
  ASSERT_TRUE(cfg.authToken->Set("other", "user-b"));
  // With user-b signed in, the provider returns to the snapshot "first", not to "newer", the last
  // token it gave out. Clearing the store has the same effect.
  EXPECT_EQ(provider(), "Bearer first");
  ASSERT_TRUE(cfg.authToken->Clear());
  EXPECT_EQ(provider(), "Bearer first");
  EXPECT_EQ(cfg.AuthorizationHeader(), "");

  RuntimeConfig anonymous;
  // Without a token store the snapshot is the only source, and its surrounding spaces are trimmed.
  anonymous.requestAuthorization = " Bearer x ";
  EXPECT_EQ(CacheSyncAuthorization(anonymous)(), "Bearer x");
}

}  // namespace
}  // namespace lumrik::frontendbridge
