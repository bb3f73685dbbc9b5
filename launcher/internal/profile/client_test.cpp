/*
 * Runs the real client against a scripted local server and checks both what the caller gets back
 * and what went over the wire. A test scripts the answers for a route, points a client at the
 * server with ClientFor, then makes calls; CallOnce flattens a result into an Outcome for
 * comparison. Scripted answers are used up in list order, so the order and number of calls in a
 * test must match its script.
 */
#include <gtest/gtest.h>

#include "launcher/internal/profile/profile.hpp"
#include "testing/cloud/cloud_standin.hpp"

namespace lumrik::profile {
namespace {

using nlohmann::json;
using standin::CloudStandIn;
using standin::Route;
using standin::Script;
using standin::StartForTest;

// Setting HTTPClient bypasses the client that EffectiveHTTPClient would build, so the default
// timeout has to be given again here. The user agent is a fixed text that AddressHeadersAndBody
// looks for.
profile::Client ClientFor(const CloudStandIn& s) {
  profile::Client c;
  c.BaseURL = s.BaseURL();
  c.UserAgent = "Lumrik-Launcher/test";
  // No proxy variables of the machine running the tests.
  c.HTTPClient = base::http::Client(base::http::ClientOptions{
      .timeout = kDefaultClientTimeout,
      .getenv = [](const std::string&) { return std::optional<std::string>(); }});
  return c;
}

// The tables below fill this by position, so the order of the fields matters: {true, "{}"} sets ok
// and data and leaves the rest at their defaults.
struct Outcome {
  bool ok = false;
  std::string data;
  int status = 0;
  std::int64_t code = 0;
  std::string message;
  std::string request_id;
};

// Each call uses up one scripted answer. A failure without an Error detail leaves status at 0, so
// it cannot pass for a 502.
Outcome CallOnce(const profile::Client& c, CallOptions options = {}) {
  auto r = c.CallContextWithOptions(base::Context::Background(), "GET", {}, {"/api/v1/x"},
                                    std::nullopt, options);
  Outcome o;
  if (r) {
    o.ok = true;
    o.data = *r;
    return o;
  }
  o.message = r.error().Text();
  if (const Error* e = ErrorOf(r.error())) {
    o.status = e->Status;
    o.code = e->Code;
    o.request_id = e->RequestID;
  }
  return o;
}

// Covers the ways an answer can be read: envelope, plain data, acknowledgement, service code and
// HTTP failure. A row gives the HTTP status, the body, the AcknowledgementOnly flag and the
// expected outcome.
TEST(CloudCall, EnvelopeTable) {
  struct Case {
    const char* name;
    int http;
    std::string body;
    bool ack;
    Outcome want;
  };
  // Spelled out again because the client's own constant sits in an unnamed namespace; a changed
  // wording therefore shows up as a failure here.
  const std::string invalid = "environment service returned an invalid response";
  const std::string empty_data = "environment service returned empty environment data";
  const std::vector<Case> cases = {
      {"data returned",
       200,
       R"({"code":0,"data":{"a":1},"request_id":"r1"})",
       false,
       {true, R"({"a":1})"}},
      {"data raw bytes kept", 200, R"({"code":0,"data": [1, 2.50] })", false, {true, "[1, 2.50]"}},
      {"data null",
       200,
       R"({"code":0,"data":null,"request_id":"r2"})",
       false,
       {false, "", 502, 0, empty_data, "r2"}},
      {"data null acknowledged", 200, R"({"code":0,"data":null})", true, {true, "null"}},
      {"ack without data", 200, R"({"code":0})", true, {true, ""}},
      {"ack missing code",
       200,
       R"({"ok":true})",
       true,
       {false, "", 502, 0, "environment service did not acknowledge request", ""}},
      {"ack null code", 200, R"({"code":null})", true, {false, "", 502, 0, invalid, ""}},
      {"code as text", 200, R"({"code":"0","data":{}})", false, {false, "", 502, 0, invalid, ""}},
      {"code null keeps request id",
       200,
       R"({"code":null,"request_id":"r3"})",
       false,
       {false, "", 502, 0, invalid, "r3"}},
      {"code with fraction", 200, R"({"code":1.5})", false, {false, "", 502, 0, invalid, ""}},
      {"message of wrong type",
       200,
       R"({"code":0,"message":5,"data":{}})",
       false,
       {false, "", 502, 0, invalid, ""}},
      {"only a message", 200, R"({"message":"hello"})", false, {false, "", 502, 0, empty_data, ""}},
      {"empty object is data", 200, "{}", false, {true, "{}"}},
      {"array is data", 200, "[1,2]", false, {true, "[1,2]"}},
      {"plain text is data", 200, "plain", false, {true, "plain"}},
      {"empty body",
       200,
       "",
       false,
       {false, "", 502, 0, "environment service returned empty response", ""}},
      {"null body",
       200,
       "null",
       false,
       {false, "", 502, 0, "environment service returned empty response", ""}},
      {"service code",
       200,
       R"({"code":30020,"message":"busy","request_id":"r4"})",
       false,
       {false, "", 409, 30020, "environment service returned error code 30020", "r4"}},
      {"unlisted service code",
       200,
       R"({"code":12345})",
       false,
       {false, "", 502, 12345, "environment service returned error code 12345", ""}},
      {"500 with error member",
       500,
       R"({"error":"boom"})",
       false,
       {false, "", 502, 0, invalid, ""}},
      {"404 plain text",
       404,
       "not here",
       false,
       {false, "", 404, 0, "environment not found in environment service", ""}},
      {"404 with service code",
       404,
       R"({"code":30001,"request_id":"r5"})",
       false,
       {false, "", 404, 30001, "environment service returned HTTP 404 with error code 30001",
        "r5"}},
      {"503 with code zero envelope",
       503,
       R"({"code":0,"data":{}})",
       false,
       {false, "", 503, 0, "environment service returned HTTP 503", ""}},
      {"401 no envelope",
       401,
       "",
       false,
       {false, "", 401, 0, "environment service returned HTTP 401", ""}},
      {"code in other case",
       200,
       R"({"Code":10002,"data":{}})",
       false,
       {false, "", 401, 10002, "environment service returned error code 10002", ""}},
  };
  // One answer per row, in row order. The loop below must make exactly one call for each row, or
  // the later rows would be compared with the wrong answers.
  std::vector<json> responses;
  for (const auto& c : cases) responses.push_back({{"status", c.http}, {"body", c.body}});
  auto s = StartForTest(Script({Route("GET", "/api/v1/x", responses)}));
  ASSERT_TRUE(s);
  auto client = ClientFor(*s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = CallOnce(client, {.AcknowledgementOnly = c.ack});
    EXPECT_EQ(got.ok, c.want.ok) << got.message;
    // The error fields are compared only for rows that expect a failure, and data only for rows
    // that expect success.
    if (c.want.ok) {
      EXPECT_EQ(got.data, c.want.data);
    } else {
      EXPECT_EQ(got.status, c.want.status);
      EXPECT_EQ(got.code, c.want.code);
      EXPECT_EQ(got.message, c.want.message);
      EXPECT_EQ(got.request_id, c.want.request_id);
    }
  }
}

// Checks each listed service code, then the fallback with 80003, which is next to a listed code,
// and with 1 and -7. Zero is left out because it means success.
TEST(CloudCall, ServiceCodesMapToStatuses) {
  const std::vector<std::pair<int, int>> table = {
      {10000, 500}, {80002, 500}, {10001, 400}, {30022, 400}, {10002, 401}, {20013, 401},
      {20014, 401}, {10003, 403}, {50005, 403}, {50015, 403}, {10004, 404}, {30001, 404},
      {50001, 404}, {10005, 409}, {30020, 409}, {30021, 409}, {30023, 409}, {30024, 409},
      {10006, 429}, {10007, 405}, {80003, 502}, {1, 502},     {-7, 502},
  };
  std::vector<json> responses;
  // The HTTP status is 200 throughout, so the expected status can only have come from the service
  // code.
  for (auto [code, status] : table)
    responses.push_back({{"status", 200}, {"body_json", {{"code", code}}}});
  auto s = StartForTest(Script({Route("GET", "/api/v1/x", responses)}));
  ASSERT_TRUE(s);
  auto client = ClientFor(*s);
  for (auto [code, status] : table) {
    SCOPED_TRACE(code);
    Outcome got = CallOnce(client);
    EXPECT_EQ(got.status, status);
    EXPECT_EQ(got.code, code);
  }
}

// The limit is inclusive: 4096 bytes pass and 4097 fail, whether or not the server announces the
// length.
TEST(CloudCall, AnswerSizeCapAtTheExactLimit) {
  // A JSON text body of exactly n bytes: quotes around n - 2 letters (no envelope).
  auto text_body = [](int n) {
    return json{{"status", 200}, {"body", "\"" + std::string(n - 2, 'a') + "\""}};
  };
  const int cap = 4096;
  // A chunked answer announces no length, so the excess can only be noticed while the body is
  // being read.
  json chunked = text_body(cap + 1);
  chunked["chunked"] = true;
  // The last answer claims 4097 bytes but sends two. It gives the expected message only if the
  // announced length alone is enough to refuse it.
  auto s = StartForTest(Script({
      Route("GET", "/api/v1/x",
            {text_body(cap),
             text_body(cap + 1),
             chunked,
             {{"status", 200}, {"declared_length", cap + 1}, {"body", "{}"}}}),
  }));
  ASSERT_TRUE(s);
  auto client = ClientFor(*s);
  const std::string too_large = "environment service response exceeds the configured size limit";
  Outcome exact = CallOnce(client, {.MaxResponseBytes = cap});
  EXPECT_TRUE(exact.ok) << exact.message;
  // The body is a JSON string, not an object, so it comes back whole and its two quotes count:
  // 4094 letters plus 2.
  EXPECT_EQ(exact.data.size(), static_cast<size_t>(cap));
  // The names label the second to fourth answers, so this loop has to follow the call that takes
  // the exact-size one.
  for (const char* name : {"declared", "undeclared", "declared only"}) {
    SCOPED_TRACE(name);
    Outcome over = CallOnce(client, {.MaxResponseBytes = cap});
    EXPECT_EQ(over.status, 502);
    EXPECT_EQ(over.message, too_large);
  }
}

// Two mebibytes are 2 * 1024 * 1024 = 2097152 bytes; the second answer is one byte longer.
TEST(CloudCall, DefaultCapIsTwoMebibytes) {
  auto s = StartForTest(
      Script({Route("GET", "/api/v1/x",
                    {{{"status", 200}, {"body_repeat", {{"text", "a"}, {"count", 2097152}}}},
                     {{"status", 200}, {"body_repeat", {{"text", "a"}, {"count", 2097153}}}}})}));
  ASSERT_TRUE(s);
  auto client = ClientFor(*s);
  EXPECT_TRUE(CallOnce(client).ok);
  // A negative limit selects the default, so the extra byte is still refused.
  EXPECT_EQ(CallOnce(client, {.MaxResponseBytes = -1}).status, 502);
}

// Separates three failures: a body that breaks off, a server that cannot be reached and a base
// address that is blank. Only the first comes without an Error detail.
TEST(CloudCall, TransportAndReadFailures) {
  // Fifty bytes are announced and two are sent, so the failure falls in the body phase, after the
  // status has arrived.
  auto s = StartForTest(Script(
      {Route("GET", "/api/v1/x", {{{"status", 200}, {"declared_length", 50}, {"body", "{}"}}})}));
  ASSERT_TRUE(s);
  auto client = ClientFor(*s);
  // A body cut short is a read failure: a plain error, not a status.
  auto cut = client.Call("GET", {}, {"/api/v1/x"}, std::nullopt);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Text().starts_with("read environment service response: "))
      << cut.error().Text();
  // The read failure is wrapped as it is, not turned into an Error, so there is no status to find.
  EXPECT_EQ(ErrorOf(cut.error()), nullptr);

  s.reset();  // nobody listens on that port any more
  auto down = client.Call("GET", {}, {"/api/v1/x"}, std::nullopt);
  ASSERT_FALSE(down);
  ASSERT_NE(ErrorOf(down.error()), nullptr);
  EXPECT_EQ(ErrorOf(down.error())->Status, 502);
  EXPECT_TRUE(down.error().Text().starts_with("call environment service: ")) << down.error().Text();
  // Only the text of the transport failure is taken over, so there is no cause to unwrap.
  EXPECT_EQ(down.error().Cause(), nullptr);

  // Blanks are trimmed to nothing and the call fails before any request is made, so it does not
  // matter that the server is gone.
  client.BaseURL = "  \t";
  auto blank = client.Call("GET", {}, {"/api/v1/x"}, std::nullopt);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "backend base URL is required");
  EXPECT_EQ(ErrorOf(blank.error())->Status, 502);
}

// The answer is held back for 60000 ms and the context ends after 100 ms, so a quick return with
// this text shows that the context reached the transport.
TEST(CloudCall, DeadlineOfTheContextEndsTheCall) {
  auto s =
      StartForTest(Script({Route("GET", "/api/v1/x", {{{"status", 200}, {"delay_ms", 60000}}})}));
  ASSERT_TRUE(s);
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto r = ClientFor(*s).CallContext(ctx, "GET", {}, {"/api/v1/x"}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorOf(r.error())->Status, 502);
  EXPECT_EQ(r.error().Text(), "call environment service: context deadline exceeded");
  EXPECT_FALSE(r.error().Is(base::ErrDeadlineExceeded)) << "the cause is not kept";
}

// Makes four calls first and then looks at the recorded requests, whose indexes follow the order
// of the calls. All four must clean to the same path, the only one the script serves.
TEST(CloudCall, AddressHeadersAndBody) {
  auto s = StartForTest(
      Script({Route("*", "/prefix/api/v1/profiles/cookies", {{{"status", 200}, {"body", "{}"}}})}));
  ASSERT_TRUE(s);
  auto client = ClientFor(*s);
  // The blanks test trimming, and the trailing slash meets the leading one of the first part,
  // which must fold into one.
  client.BaseURL = " " + s->BaseURL() + "/prefix/ ";
  int auth_calls = 0;
  // The counter makes each token different, so a token kept from an earlier call would show up in
  // the second request.
  client.Authorization = [&] { return "  Bearer t" + std::to_string(++auth_calls) + " "; };
  Query q = {{"uuid", {"a b&c"}}, {"a", {"2", "1"}}};
  ASSERT_TRUE(client.Call("GET", q, {"/api/v1/profiles", "cookies"}, std::nullopt));
  ASSERT_TRUE(
      client.Call("POST", {}, {"/api/v1/profiles", "cookies"}, json::object({{"uuid", "<x>"}})));

  // The base's own query stays unless the call brings one.
  client.BaseURL = s->BaseURL() + "/prefix?keep=1";
  // The slash ending the first part and the "./" of the second must both vanish. With no query in
  // the call, keep=1 from the base survives.
  ASSERT_TRUE(client.Call("GET", {}, {"/api/v1/profiles/", "./cookies"}, std::nullopt));
  // Here "x/.." cancels out and the call's query replaces keep=1. An empty value is still sent, as
  // "b=".
  ASSERT_TRUE(
      client.Call("GET", {{"b", {""}}}, {"/api/v1/profiles", "x/../cookies"}, std::nullopt));

  auto reqs = s->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].target, "/prefix/api/v1/profiles/cookies?keep=1");
  EXPECT_EQ(reqs[3].target, "/prefix/api/v1/profiles/cookies?b=");
  // Keys come out sorted, while the values of one key keep their given order, so 2 stays before 1.
  // In the value the space becomes "+" and the ampersand "%26".
  EXPECT_EQ(reqs[0].target, "/prefix/api/v1/profiles/cookies?a=2&a=1&uuid=a+b%26c");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer t1");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Lumrik-Launcher/test");
  EXPECT_FALSE(reqs[0].Header("Content-Type"));
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer t2") << "the source is asked on every call";
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, R"({"uuid":"\u003cx\u003e"})");
}

// Both sources are set for both calls, so a missing Authorization header shows that the key source
// suppressed it.
TEST(CloudCall, APIKeyReplacesAuthorization) {
  auto s = StartForTest(Script({Route("GET", "/api/v1/x", {{{"status", 200}, {"body", "{}"}}})}));
  ASSERT_TRUE(s);
  auto client = ClientFor(*s);
  client.Authorization = [] { return std::string("Bearer tok"); };
  client.APIKey = [] { return std::string(" 0123456789abcdef0123456789abcdef "); };
  ASSERT_TRUE(client.Call("GET", {}, {"/api/v1/x"}, std::nullopt));
  // Still a configured source, only with a blank result; the second request must then carry
  // neither header.
  client.APIKey = [] { return std::string("   "); };
  ASSERT_TRUE(client.Call("GET", {}, {"/api/v1/x"}, std::nullopt));
  auto reqs = s->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("X-API-Key"), "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(reqs[0].Header("Authorization"));
  EXPECT_FALSE(reqs[1].Header("X-API-Key"));
  EXPECT_FALSE(reqs[1].Header("Authorization")) << "a blank key does not fall back to the token";
}

// A carriage return, line feed or NUL inside a credential must make the call fail before anything
// is sent. TrimSpace works only on the ends, so these characters are still there when the request
// is handed to the HTTP client.
TEST(CloudCall, CredentialsWithLineBreaksAreNeverSent) {
  auto s = StartForTest();
  ASSERT_TRUE(s);
  auto client = ClientFor(*s);
  // The explicit length of 10 is needed for the last value: built from the bare literal, the
  // string would end at the NUL and be an ordinary "Bearer a".
  for (std::string bad : {std::string("Bearer a\r\nX-Injected: 1"), std::string("Bearer a\nb"),
                          std::string("Bearer a\0b", 10)}) {
    client.Authorization = [bad] { return bad; };
    auto r = client.Call("GET", {}, {"/api/v1/x"}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(ErrorOf(r.error())->Status, 502);
    // The transport's message becomes part of the error text, so this checks that the credential
    // is not quoted in it.
    EXPECT_EQ(r.error().Text().find("X-Injected"), std::string::npos);
  }
  client.Authorization = nullptr;
  client.APIKey = [] { return std::string("key\r\nHost: evil"); };
  EXPECT_FALSE(client.Call("GET", {}, {"/api/v1/x"}, std::nullopt));
  // Covers the three tokens and the key together: not one of the four calls may have reached the
  // server.
  EXPECT_TRUE(s->Requests().empty());
}

}  // namespace
}  // namespace lumrik::profile
