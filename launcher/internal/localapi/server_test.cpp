#include <gtest/gtest.h>

#include <mutex>

#include "base/log.hpp"
#include "launcher/internal/buildinfo/buildinfo.hpp"
#include "launcher/internal/localapi/testserver_test.hpp"

namespace lumrik::localapi {
namespace {

using nlohmann::json;
using standin::JsonAnswer;
using standin::Route;
using standin::Script;
using testing::kKey;
using testing::LocalAPI;

// The launcher log's lines while it lives.
class Lines {
 public:
  Lines() : saved_(base::CurrentLoggerSettings()) {
    base::SetLogOutput(out_);
    base::SetLogFlags(0);
    base::SetLogPrefix("");
  }
  ~Lines() { base::RestoreLoggerSettings(saved_); }
  std::vector<std::string> Get() {
    std::lock_guard lock(out_->mu);
    return out_->lines;
  }

 private:
  struct Output final : base::LogOutput {
    base::Result<> Write(std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
      return base::Ok();
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Output> out_ = std::make_shared<Output>();
  base::LoggerSettings saved_;
};

// Every request the stand-in gets is answered with a plain success.
json AnswerAll(std::string body = R"({"code":0,"message":"ok","data":{},"request_id":"r-0"})") {
  json s = json::object();
  s["default"] = JsonAnswer(200, std::move(body));
  return s;
}

Options WithRuntimeRoutes() {
  Options o;
  o.RegisterRuntimeRoutes = [](base::Router* mux) { RegisterRuntimeRoutes(mux, {}); };
  return o;
}

std::string FingerprintString(const json& fp) { return json(fp.dump()).dump(); }

TEST(LocalAPIRoutes, MethodThenKeyThenCloudOnEveryRoute) {
  struct Case {
    std::string path;
    std::string allow;
    bool forwarded = true;
  };
  const std::vector<Case> cases = {
      {"/fingerprints/webgl", "GET"},
      {"/fingerprints/timezones", "GET"},
      {"/fingerprints/match", "POST"},
      {"/profiles", "GET, POST"},
      {"/profiles/detail", "GET"},
      {"/profiles/update", "POST"},
      {"/profiles/delete", "POST"},
      {"/profiles/assign", "POST"},
      {"/profiles/unassign", "POST"},
      {"/profiles/trash", "GET"},
      {"/profiles/trash/restore", "POST"},
      {"/profiles/trash/restore-all", "POST"},
      {"/profiles/trash/purge", "POST"},
      {"/profiles/trash/purge-all", "POST"},
      {"/groups", "GET, POST"},
      {"/groups/detail", "GET"},
      {"/groups/environments", "GET"},
      {"/groups/update", "POST"},
      {"/groups/delete", "POST"},
      {"/proxies", "GET, POST"},
      {"/proxies/detail", "GET"},
      {"/proxies/update", "POST"},
      {"/proxies/delete", "POST"},
      {"/proxies/update-status", "POST"},
      {"/profiles/open", "POST", false},
      {"/profiles/close", "POST", false},
      {"/profiles/status", "GET", false},
  };
  LocalAPI api(AnswerAll(), WithRuntimeRoutes());
  std::size_t forwarded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (std::string method : {"DELETE", "HEAD", "OPTIONS", "get", "PUT"}) {
      auto a = api.Do(method, c.path, std::nullopt, {});
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.Header("Allow"), c.allow) << method;
      if (method != "HEAD") {
        EXPECT_EQ(a.code(), 10007) << method;
      }
    }
    std::vector<std::string> methods;
    for (std::string_view rest = c.allow; !rest.empty();) {
      auto comma = rest.find(", ");
      methods.emplace_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 2);
    }
    for (const auto& method : methods) {
      auto refused = api.Do(method, c.path, std::nullopt, {});
      EXPECT_EQ(refused.code(), 60001) << method;
      EXPECT_EQ(refused.message(), "local api key invalid");
      auto keyed = api.Do(method, c.path);
      if (!c.forwarded) {
        // No runtime was given: the key passes, the dependency is missing.
        EXPECT_EQ(keyed.code(), 140002) << keyed.body;
        continue;
      }
      ++forwarded;
      auto reqs = api.cloud->Requests();
      ASSERT_EQ(reqs.size(), forwarded);
      EXPECT_EQ(reqs.back().method, method);
      EXPECT_EQ(reqs.back().path, "/api/v1/local" + c.path);
      EXPECT_EQ(reqs.back().Header("X-API-Key"), kKey);
    }
  }
  EXPECT_EQ(forwarded, 27u);

  auto health = api.Do("GET", "/health", std::nullopt, {});
  EXPECT_EQ(health.json.value("service", ""), "lumrik-local-api");
  auto wrong = api.Do("POST", "/health", std::nullopt, {});
  EXPECT_EQ(wrong.code(), 10007);
  EXPECT_EQ(wrong.Header("Allow"), "GET");
}

TEST(LocalAPIRoutes, UnknownPathsAndMalformedKeys) {
  LocalAPI api(AnswerAll());
  for (std::string path : {"/profiles/unknown", "/profiles/", "/", "/api/v1/local/profiles",
                           "/health/", "/Profiles", "/profiles/open"}) {
    for (auto headers : {std::vector<base::http::Header>{},
                         std::vector<base::http::Header>{{"X-API-Key", kKey}}}) {
      auto a = api.Do("GET", path, std::nullopt, headers);
      EXPECT_EQ(a.status, 200) << path;
      EXPECT_EQ(a.code(), 10004) << path;
      EXPECT_EQ(a.message(), "local api route not found") << path;
    }
  }
  // Surrounding white space never survives HTTP's header parsing; the client's own tests
  // cover it.
  for (std::string key :
       {std::string("0123456789ABCDEF0123456789ABCDEF"), std::string(kKey).substr(1),
        std::string("0123456789abcdef 0123456789abcde"), std::string(kKey) + "0"}) {
    auto a = api.Do("GET", "/groups", std::nullopt, {{"X-API-Key", key}});
    EXPECT_EQ(a.code(), 60001) << key;
  }
  EXPECT_TRUE(api.cloud->Requests().empty());
}

TEST(LocalAPIRoutes, HealthAndHostRule) {
  LocalAPI api;
  auto a = api.Do("GET", "/health", std::nullopt, {});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"service":"lumrik-local-api","api_version":"v1","base_url":"http://)" +
                        api.address + R"(","channel":")" + std::string(buildinfo::Channel) +
                        "\"}\n");
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");

  const std::string port = api.address.substr(api.address.rfind(':') + 1);
  struct Case {
    std::string host;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:" + port, true},
                                         {"localhost:" + port, true},
                                         {"LocalHost:" + port, true},
                                         {"[::1]:" + port, true},
                                         {"attacker.example:" + port, false},
                                         {"127.0.0.1", false},
                                         {"127.0.0.1:1" + port, false},
                                         {"127.0.0.2:" + port, false},
                                         {"localhost.:" + port, false}}) {
    auto h = api.Do("GET", "/health", std::nullopt, {{"Host", c.host}});
    EXPECT_EQ(h.json.value("service", "") == "lumrik-local-api", c.allowed) << c.host;
    if (!c.allowed) {
      EXPECT_EQ(h.code(), 10003) << c.host;
    }
  }

  // Without an advertised address the request's own host is shown.
  LocalAPI bare(json::object(), {}, false);
  const std::string host = "localhost:" + bare.address.substr(bare.address.rfind(':') + 1);
  auto b = bare.Do("GET", "/health", std::nullopt, {{"Host", host}});
  EXPECT_EQ(b.json.value("base_url", ""), "http://" + host);
}

TEST(LocalAPIForwarding, UnchangedRoutesRelayBytesStatusAndSortedQuery) {
  const std::string answer = " {\"code\" : 0,\n \"data\": {\"b\":1.50, \"a\":\"<&>\"}}\n";
  LocalAPI api(Script({Route("POST", "/api/v1/local/groups/update", {JsonAnswer(201, answer)}),
                       Route("GET", "/api/v1/local/proxies", {JsonAnswer(200, answer)})}));
  const std::string body = R"({ "name" : "x" , "z":1.0, "name":"y" })";
  auto a = api.Do("POST", "/groups/update?b=2&a=1&a=0&c=%20&d", body);
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, answer);
  EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=utf-8");
  auto reqs = api.cloud->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/local/groups/update?a=1&a=0&b=2&c=+&d=");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");

  // GET routes never read a body; a path without a query gets none.
  auto g = api.Do("GET", "/proxies", std::string(2 << 20, 'x'));
  EXPECT_EQ(g.body, answer);
  EXPECT_EQ(api.cloud->Requests()[1].target, "/api/v1/local/proxies");
  EXPECT_EQ(api.cloud->Requests()[1].body, "");
}

TEST(LocalAPIForwarding, BodyLimit) {
  LocalAPI api(AnswerAll());
  const std::string limit(1 << 20, ' ');
  auto at = api.Do("POST", "/groups", limit);
  EXPECT_EQ(at.code(), 0) << at.body;
  ASSERT_EQ(api.cloud->Requests().size(), 1u);
  EXPECT_EQ(api.cloud->Requests()[0].body.size(), limit.size());

  auto over = api.Do("POST", "/groups", limit + " ");
  EXPECT_EQ(over.code(), 10001);
  EXPECT_EQ(over.message(), "request body too large");
  EXPECT_EQ(api.cloud->Requests().size(), 1u);

  LocalAPI small(AnswerAll(), {.MaxBodyBytes = 4});
  EXPECT_EQ(small.Do("POST", "/groups", std::string("12345")).code(), 10001);
  EXPECT_EQ(small.Do("POST", "/groups", std::string("1234")).code(), 0);
}

TEST(LocalAPIForwarding, CloudRefusalsAndFailures) {
  struct Case {
    json response;
    std::int64_t code;
    std::string message;
    std::string request_id;
  };
  json slow = JsonAnswer(200, R"({"code":0})");
  const std::vector<Case> cases = {
      {JsonAnswer(404, R"({"code":30001,"message":"profile not found","request_id":"r-404"})"),
       30001, "profile not found", "r-404"},
      {JsonAnswer(500, R"({"code":0,"message":"ok","request_id":"r-500"})"), 140002,
       "local dependency returned an invalid success response", "r-500"},
      {JsonAnswer(302, R"({"code":0,"request_id":"r-302"})"), 140002,
       "local dependency returned an invalid success response", "r-302"},
      {JsonAnswer(200, R"({"code":"0"})"), 140002, "local dependency unavailable", ""},
      {JsonAnswer(200, "<html>"), 140002, "local dependency unavailable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response.dump());
    LocalAPI api(Script({Route("GET", "/api/v1/local/groups", {c.response})}));
    auto a = api.Do("GET", "/groups");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.code(), c.code);
    EXPECT_EQ(a.message(), c.message);
    if (!c.request_id.empty()) {
      EXPECT_EQ(a.json.value("request_id", ""), c.request_id);
      EXPECT_EQ(a.Header("X-Request-ID"), c.request_id);
    }
  }
  // Nothing listens on the cloud's address: the caller sees the fixed message, the log
  // the cause.
  Lines lines;
  LocalAPI gone(json::object(), {.BackendBaseURL = "http://127.0.0.1:1"});
  auto a = gone.Do("GET", "/groups?api_key=secret");
  EXPECT_EQ(a.code(), 140002);
  EXPECT_EQ(a.message(), "local dependency unavailable");
  auto logged = lines.Get();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(
      logged[0].find(
          R"(web API request failed component=local_api method="GET" path="/groups" status=200 code="140002")"),
      std::string::npos)
      << logged[0];
  EXPECT_NE(
      logged[0].find(R"(message="local dependency unavailable" cause="call backend local api: )"),
      std::string::npos)
      << logged[0];
  EXPECT_EQ(logged[0].find("secret"), std::string::npos) << logged[0];
}

const json kVoices = {{"enable", true}, {"voices", {{{"name", "v"}, {"lang", "en-US"}}}}};

json Document(bool voices = false) {
  json fp = {{"pub_fp_items", {{"web_rtc", {{"mode", "real"}}}}},
             {"internal_fp_items", json::object()}};
  if (voices) fp["internal_fp_items"]["speech_synthesis"] = kVoices;
  return fp;
}

TEST(LocalAPIForwarding, ProfileRequestsCarryTheFingerprintAsAString) {
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> body;
    std::string message;  // refused with this message, or forwarded when empty
    std::function<void(const std::string& sent)> check;
  };
  const std::string unchanged = R"({ "uuid" : "u", "name":"n" })";
  const std::vector<Case> cases = {
      {"create without body gets a default", "/profiles", std::nullopt, "",
       [](const std::string& sent) {
         auto top = json::parse(sent);
         ASSERT_EQ(top.size(), 1u);
         auto fp = json::parse(top["fingerprint"].get<std::string>());
         EXPECT_TRUE(fp["pub_fp_items"].is_object());
         EXPECT_TRUE(fp["internal_fp_items"].is_object());
       }},
      {"update without fingerprint is sent as received", "/profiles/update", unchanged, "",
       [&](const std::string& sent) { EXPECT_EQ(sent, unchanged); }},
      {"update without body", "/profiles/update", std::nullopt, "",
       [](const std::string& sent) { EXPECT_EQ(sent, ""); }},
      {"voices are dropped, arrays filled, members sorted", "/profiles/update",
       json({{"uuid", "u"}, {"fingerprint", Document(true)}, {"name", "<n>"}}).dump(), "",
       [](const std::string& sent) {
         EXPECT_TRUE(sent.starts_with(R"({"fingerprint":")")) << sent;
         EXPECT_NE(sent.find(R"("name":"\u003cn\u003e","uuid":"u"})"), std::string::npos) << sent;
         auto fp = json::parse(json::parse(sent)["fingerprint"].get<std::string>());
         EXPECT_EQ(fp["internal_fp_items"]["speech_synthesis"], json({{"enable", true}}));
         EXPECT_EQ(fp["pub_fp_items"]["web_rtc"]["local_ips"], json::array());
       }},
      {"null fingerprint", "/profiles/update", R"({"fingerprint":null})",
       "profile fingerprint invalid", nullptr},
      {"fingerprint without internal items", "/profiles", R"({"fingerprint":{"pub_fp_items":{}}})",
       "profile fingerprint invalid", nullptr},
      {"fingerprint as a string", "/profiles", R"({"fingerprint":"{}"})",
       "profile fingerprint invalid", nullptr},
      {"array body", "/profiles", "[]", "local api request invalid", nullptr},
      {"null body", "/profiles/update", "null", "local api request invalid", nullptr},
      {"broken body", "/profiles", "{", "local api request invalid", nullptr},
  };
  // A profile answer, so that the response side passes too.
  const std::string profileAnswer =
      R"({"code":0,"data":{"uuid":"u","fingerprint":)" + FingerprintString(Document()) + "}}";
  LocalAPI api(AnswerAll(profileAnswer));
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = api.Do("POST", c.path, c.body);
    auto reqs = api.cloud->Requests();
    if (!c.message.empty()) {
      EXPECT_EQ(a.code(), 10001);
      EXPECT_EQ(a.message(), c.message);
      EXPECT_EQ(reqs.size(), seen);
      continue;
    }
    EXPECT_EQ(a.code(), 0) << a.body;
    ASSERT_EQ(reqs.size(), ++seen);
    c.check(reqs.back().body);
  }
}

TEST(LocalAPIForwarding, ProfileAnswersShowTheFingerprintAsAnObject) {
  const std::string detail =
      R"({"request_id":"r-1","code":0,"message":"ok","extra":[1],"data":{"uuid":"u","fingerprint":)" +
      FingerprintString(Document(true)) + R"(,"note":"<b>"}})";
  const std::string list = R"({"code":0,"data":{"total":2,"page":1,"list":[{"fingerprint":)" +
                           FingerprintString(Document()) + R"(},{"fingerprint":)" +
                           FingerprintString(Document(true)) + R"(}]},"request_id":"r-2"})";
  const std::string badList = R"({"code":0,"data":{"list":[{"fingerprint":)" +
                              FingerprintString(Document()) +
                              R"(},{"fingerprint":{}}]},"request_id":"r-3"})";
  LocalAPI api(Script(
      {Route("GET", "/api/v1/local/profiles/detail", {JsonAnswer(200, detail)}),
       Route("GET", "/api/v1/local/profiles", {JsonAnswer(200, list), JsonAnswer(200, badList)}),
       Route("GET", "/api/v1/local/profiles/trash",
             {JsonAnswer(200, R"({"code":0,"data":{"list":null}})")})}));

  auto d = api.Do("GET", "/profiles/detail?uuid=u");
  ASSERT_EQ(d.code(), 0) << d.body;
  EXPECT_EQ(d.json["data"]["fingerprint"]["internal_fp_items"]["speech_synthesis"],
            json({{"enable", true}}));
  EXPECT_EQ(d.json["extra"], json::array({1}));
  EXPECT_EQ(d.json["request_id"], "r-1");
  EXPECT_NE(d.body.find(R"("note":"\u003cb\u003e")"), std::string::npos) << d.body;

  auto l = api.Do("GET", "/profiles?page_size=10&page=2");
  ASSERT_EQ(l.code(), 0) << l.body;
  EXPECT_EQ(api.cloud->Requests()[1].target, "/api/v1/local/profiles?page=2&page_size=10");
  ASSERT_EQ(l.json["data"]["list"].size(), 2u);
  for (const auto& item : l.json["data"]["list"]) {
    EXPECT_TRUE(item["fingerprint"].is_object());
    EXPECT_FALSE(item["fingerprint"]["internal_fp_items"].contains("speech_synthesis") &&
                 item["fingerprint"]["internal_fp_items"]["speech_synthesis"].contains("voices"));
  }
  EXPECT_EQ(l.json["data"]["total"], 2);
  EXPECT_EQ(l.json["data"]["page"], 1);

  auto bad = api.Do("GET", "/profiles");
  EXPECT_EQ(bad.code(), 10001);
  EXPECT_EQ(bad.message(), "profile fingerprint invalid");
  EXPECT_EQ(bad.json["request_id"], "r-3");

  auto empty = api.Do("GET", "/profiles/trash");
  ASSERT_EQ(empty.code(), 0) << empty.body;
  EXPECT_EQ(empty.json["data"]["list"], json::array());
}

TEST(LocalAPIRoutesDeath, MissingMultiplexerStops) {
  EXPECT_DEATH(RegisterManagementRoutes(nullptr, {}), "localapi: nil ServeMux");
  EXPECT_DEATH(RegisterRuntimeRoutes(nullptr, {}), "localapi: nil ServeMux");
}

}  // namespace
}  // namespace lumrik::localapi
