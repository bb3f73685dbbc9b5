#include "base/http_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "testing/cloud/cloud_standin.hpp"

namespace lumrik::base::http {
namespace {

using nlohmann::json;
using standin::CloudStandIn;
using standin::Route;
using standin::Script;
using standin::StartForTest;

// No proxy variables leak in from the machine running the tests.
Client DirectClient(ClientOptions o = {}) {
  // Replaces whatever getenv the caller put in o; the other options pass through unchanged.
  // nullopt for every name reads as a variable that is not set.
  o.getenv = [](const std::string&) { return std::optional<std::string>(); };
  return Client(std::move(o));
}

// The cap is inclusive: 1000 bytes pass and 1001 fail. Both sizes run with and without chunking
// because a chunked answer declares no length, so there the excess can be found only by counting
// bytes as they arrive.
TEST(HttpClient, BodyCapHoldsAtTheExactLimit) {
  constexpr int kCap = 1000;
  auto s = StartForTest(Script({
      Route("GET", "/exact",
            {{{"status", 200}, {"body_repeat", {{"text", "a"}, {"count", kCap}}}}}),
      Route("GET", "/over",
            {{{"status", 200}, {"body_repeat", {{"text", "a"}, {"count", kCap + 1}}}}}),
      Route("GET", "/over-chunked",
            {{{"status", 200},
              {"chunked", true},
              {"body_repeat", {{"text", "a"}, {"count", kCap + 1}}}}}),
      Route("GET", "/exact-chunked",
            {{{"status", 200},
              {"chunked", true},
              {"body_repeat", {{"text", "a"}, {"count", kCap}}}}}),
      // Declares more than the cap but sends little: refused on the declaration alone.
      Route("GET", "/declared", {{{"status", 200}, {"declared_length", kCap + 1}, {"body", "{}"}}}),
  }));
  ASSERT_TRUE(s);
  struct Case {
    std::string path;
    bool ok;
    FailurePhase phase;
  };
  for (const Case& c : std::vector<Case>{{"/exact", true, {}},
                                         {"/exact-chunked", true, {}},
                                         {"/over", false, FailurePhase::kReadBody},
                                         {"/over-chunked", false, FailurePhase::kReadBody},
                                         {"/declared", false, FailurePhase::kReadBody}}) {
    // The cases share the same assertions, so the path is attached to failure messages to tell
    // which one broke.
    SCOPED_TRACE(c.path);
    // With no body_sink set, the body is collected in Response.body, whose size is checked below.
    Request req{.url = s->BaseURL() + c.path, .max_response_bytes = kCap};
    auto r = DirectClient().Do(Context::Background(), req);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->body.size(), static_cast<size_t>(kCap));
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrResponseTooLarge)) << r.error().Text();
      // FailureOf gives nullptr for an error without failure details, so this must stop the test
      // before the next line dereferences it.
      ASSERT_NE(FailureOf(r.error()), nullptr);
      EXPECT_TRUE(FailureOf(r.error())->too_large);
    }
  }
}

// Covers both answers of body_accept: true lets a 2xx body flow to the sink, false ends the
// exchange successfully with status and headers alone.
TEST(HttpClient, DecliningTheHeadReadsNoBody) {
  auto s = StartForTest(Script({
      Route("GET", "/big",
            {{{"status", 200}, {"body_repeat", {{"text", "ab"}, {"count", 150000}}}}}),
      Route("GET", "/moved",
            {{{"status", 302}, {"headers", {{"Location", "/big"}}}, {"body", "gone"}}}),
  }));
  ASSERT_TRUE(s);
  // kNone makes the 302 itself the final answer, so body_accept is asked about it. Under kFollow
  // the client would go on to /big.
  Client client = DirectClient({.redirects = RedirectPolicy::kNone});

  int accepted_status = 0;
  std::string got;
  Request all{.url = s->BaseURL() + "/big"};
  // The comma expression appends the chunk, drops append's result and returns success, which lets
  // the exchange continue.
  all.body_sink = [&](std::string_view c) -> Result<> { return got.append(c), Ok(); };
  all.body_accept = [&](int st, const std::vector<Header>&) { return accepted_status = st, true; };
  auto r = client.Do(Context::Background(), all);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(accepted_status, 200);
  // "ab" repeated 150000 times is 300000 bytes.
  EXPECT_EQ(got.size(), 300000u);

  // Declining gives the answer's status and headers without reading or storing its body.
  bool wrote = false;
  Request decline{.url = s->BaseURL() + "/moved"};
  // Reports success even though it should not run, so an unwanted call shows up in the flag rather
  // than as an aborted exchange.
  decline.body_sink = [&](std::string_view) -> Result<> { return wrote = true, Ok(); };
  decline.body_accept = [](int, const std::vector<Header>&) { return false; };
  r = client.Do(Context::Background(), decline);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->HeaderValue("Location"), "/big");
  // Both places are checked because a 302 is outside 2xx: had its body been read, "gone" would
  // have landed in Response.body and not in the sink.
  EXPECT_TRUE(r->body.empty());
  EXPECT_FALSE(wrote);
}

TEST(HttpClient, HeaderValuesWithLineBreaksOrNulAreNeverSent) {
  auto s = StartForTest();
  ASSERT_TRUE(s);
  // The last value needs its explicit length of 6. Built from the literal alone, the string would
  // stop at the NUL and become "tok", which is a valid value.
  for (std::string bad : {std::string("tok\r\nX-Evil: 1"), std::string("tok\nen"),
                          std::string("tok\ren"), std::string("tok\0en", 6)}) {
    Request req{.url = s->BaseURL() + "/x", .headers = {{"Authorization", "Bearer " + bad}}};
    auto r = DirectClient().Do(Context::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrInvalidHeader));
    // Each bad value starts with "tok", so finding it in the message would mean that part of a
    // credential had leaked into the error text.
    EXPECT_EQ(r.error().Text().find("tok"), std::string::npos) << "the value must not be echoed";
    EXPECT_EQ(FailureOf(r.error())->phase, FailurePhase::kRequest);
  }
  // A space is not allowed in a header name token, so the name is refused even though its value is
  // fine.
  Request bad_name{.url = s->BaseURL() + "/x", .headers = {{"X Bad", "v"}}};
  EXPECT_FALSE(DirectClient().Do(Context::Background(), bad_name));
  // Covers all five requests above, the four bad values and the bad name: none reached the server.
  EXPECT_TRUE(s->Requests().empty());
}

TEST(HttpClient, CredentialsStayOnTheOriginalHost) {
  // Both servers start without a script because each script needs the other's address: /same
  // points at other, and /hop points back at origin.
  auto other = StartForTest();
  ASSERT_TRUE(other);
  auto origin = StartForTest();
  ASSERT_TRUE(origin);
  // origin: /start -> /same (same host) -> other:/hop -> origin:/back (back home, still stripped).
  origin->SetScript(Script({
      Route("GET", "/start", {{{"status", 302}, {"headers", {{"Location", "/same"}}}}}),
      Route("GET", "/same",
            {{{"status", 307}, {"headers", {{"Location", other->BaseURL() + "/hop"}}}}}),
      Route("GET", "/back", {{{"status", 200}, {"body", "done"}}}),
  }));
  other->SetScript(Script({
      Route("GET", "/hop",
            {{{"status", 302}, {"headers", {{"Location", origin->BaseURL() + "/back"}}}}}),
  }));
  Request req{.url = origin->BaseURL() + "/start",
              .headers = {{"Authorization", "Bearer secret"},
                          {"X-API-Key", "k"},
                          {"Cookie", "c=1"},
                          {"X-Other", "o"}}};
  auto r = DirectClient().Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->url, origin->BaseURL() + "/back");

  auto home = origin->Requests();
  // The three are /start, /same and /back. The assertion stops the test before the indexing below
  // could run past the end.
  ASSERT_EQ(home.size(), 3u);
  EXPECT_EQ(home[1].path, "/same");
  EXPECT_EQ(home[1].Header("Authorization"), "Bearer secret");
  EXPECT_EQ(home[1].Header("X-API-Key"), "k");
  EXPECT_EQ(home[2].path, "/back");
  // This hop is on the original host again, yet the header stays away: once dropped, credentials
  // are not restored by a later hop home.
  EXPECT_FALSE(home[2].Header("Authorization"));
  auto away = other->Requests();
  ASSERT_EQ(away.size(), 1u);
  for (const char* h : {"Authorization", "X-API-Key", "Cookie"})
    EXPECT_FALSE(away[0].Header(h)) << h;
  // An ordinary header crosses to the other host, which shows that the client drops selected
  // headers and not the whole set.
  EXPECT_EQ(away[0].Header("X-Other"), "o");
}

// A 303 turns the POST into a GET without body or Content-Type, while a 307 repeats the method,
// body and headers. The /loop route then shows both redirect policies on the same answer.
TEST(HttpClient, RedirectMethodsAndPolicy) {
  // The "*" route serves /target whichever method arrives, so the method is judged from the
  // recorded requests.
  auto s = StartForTest(Script({
      Route("POST", "/see-other", {{{"status", 303}, {"headers", {{"Location", "/target"}}}}}),
      Route("POST", "/temporary", {{{"status", 307}, {"headers", {{"Location", "/target"}}}}}),
      Route("*", "/target", {{{"status", 200}, {"body", "ok"}}}),
      Route("GET", "/loop", {{{"status", 302}, {"headers", {{"Location", "/loop"}}}}}),
  }));
  ASSERT_TRUE(s);
  Request post{.method = "POST",
               .url = s->BaseURL() + "/see-other",
               .headers = {{"Content-Type", "application/json"}},
               .body = std::string("{\"a\":1}")};
  ASSERT_TRUE(DirectClient().Do(Context::Background(), post));
  // Do takes the request by const reference, so the method, headers and body are still intact and
  // only the address changes.
  post.url = s->BaseURL() + "/temporary";
  ASSERT_TRUE(DirectClient().Do(Context::Background(), post));
  // Each POST leaves two records: 0 is /see-other, 1 its /target, 2 is /temporary and 3 its
  // /target. Hence the checks on 1 and 3.
  auto reqs = s->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_FALSE(reqs[1].Header("Content-Type"));
  EXPECT_EQ(reqs[3].method, "POST");
  EXPECT_EQ(reqs[3].body, "{\"a\":1}");
  EXPECT_EQ(reqs[3].Header("Content-Type"), "application/json");

  auto looped = DirectClient().Do(Context::Background(), {.url = s->BaseURL() + "/loop"});
  ASSERT_FALSE(looped);
  EXPECT_TRUE(looped.error().Is(ErrTooManyRedirects));
  EXPECT_EQ(s->Requests().size(), 4u + 11u);  // the first request and ten redirects

  auto kept = DirectClient({.redirects = RedirectPolicy::kNone})
                  .Do(Context::Background(), {.url = s->BaseURL() + "/loop"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);
  // The script spells it "Location"; the lower case lookup checks that HeaderValue ignores case.
  EXPECT_EQ(kept->HeaderValue("location"), "/loop");
}

// The body is left as nullopt, which differs from an empty string: the caller's Content-Type is
// then dropped even on a POST.
TEST(HttpClient, RequestWithoutBodyCarriesNoContentType) {
  auto s = StartForTest();
  ASSERT_TRUE(s);
  Request req{.method = "POST",
              .url = s->BaseURL() + "/x",
              .headers = {{"Content-Type", "application/json"}}};
  ASSERT_TRUE(DirectClient().Do(Context::Background(), req));
  auto reqs = s->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].Header("Content-Type"));
  EXPECT_FALSE(reqs[0].Header("Accept"));
}

// Three ways to end a wait on an answer held back for 60 seconds: the context's deadline, the
// client's own limit, and a cancel. The first two count as timeouts, the cancel does not.
TEST(HttpClient, ContextAndClientLimitsEndAWaitingRequest) {
  auto s = StartForTest(Script({Route("GET", "/slow", {{{"status", 200}, {"delay_ms", 60000}}})}));
  ASSERT_TRUE(s);
  Request req{.url = s->BaseURL() + "/slow"};

  auto [deadline_ctx, cancel_deadline] =
      WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto r = DirectClient().Do(deadline_ctx, req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_TRUE(FailureOf(r.error())->timeout);

  auto limited =
      DirectClient({.timeout = std::chrono::milliseconds(100)}).Do(Context::Background(), req);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(FailureOf(limited.error())->timeout);
  // No headers had arrived when the limit struck, so the failure belongs to the sending phase and
  // not to reading the body.
  EXPECT_EQ(FailureOf(limited.error())->phase, FailurePhase::kSend);

  auto [cancel_ctx, cancel] = WithCancel(Context::Background());
  // Do blocks this thread, so the cancel has to come from the timer, 50 ms on. Copies of the
  // callback share one Canceler through the pointer.
  Timer timer(Clock::now() + std::chrono::milliseconds(50),
              [c = std::make_shared<Canceler>(std::move(cancel))] { (*c)(); });
  auto canceled = DirectClient().Do(cancel_ctx, req);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(ErrCanceled)) << canceled.error().Text();
  EXPECT_FALSE(FailureOf(canceled.error())->timeout);
}

TEST(HttpClient, ProxyVariablesAreHonouredExceptForLoopback) {
  auto proxy =
      StartForTest(Script({Route("GET", "/via", {{{"status", 200}, {"body", "proxied"}}})}));
  auto target = StartForTest();
  ASSERT_TRUE(proxy && target);
  // HTTP_PROXY is the variable that applies because the addresses below are plain http. The
  // leading dot in NO_PROXY covers names under internal.test, such as api.internal.test.
  std::map<std::string, std::string> env = {{"HTTP_PROXY", proxy->BaseURL()},
                                            {"NO_PROXY", ".internal.test"}};
  ClientOptions o;
  // Holds env by reference, so env must outlive each client that copies these options.
  o.getenv = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // Built directly because DirectClient would replace the getenv set above.
  Client client(o);
  // What reached the stand-in as a proxy: absolute targets only, since under a parallel run
  // another test's stray request to a port it thinks free may land here too.
  auto proxied = [&proxy] {
    std::vector<std::string> targets;
    for (const auto& r : proxy->Requests())
      if (r.target.starts_with("http://")) targets.push_back(r.target);
    return targets;
  };

  // The proxy answers /via itself and receives the host name inside the target, so the name need
  // not resolve here.
  auto via = client.Do(Context::Background(), {.url = "http://cloud.example.test/via"});
  ASSERT_TRUE(via) << via.error().Text();
  EXPECT_EQ(via->body, "proxied");
  EXPECT_EQ(proxied(), std::vector<std::string>{"http://cloud.example.test/via"});

  // The target is on a loopback address, so this goes straight to it although HTTP_PROXY is set.
  ASSERT_TRUE(client.Do(Context::Background(), {.url = target->BaseURL() + "/direct"}));
  EXPECT_EQ(target->Requests().size(), 1u);

  // A proxy given to the client serves every request, loopback included.
  Client fixed(ClientOptions{.proxy = proxy->BaseURL()});
  ASSERT_TRUE(fixed.Do(Context::Background(), {.url = target->BaseURL() + "/via"}));
  const std::vector<std::string> both = {"http://cloud.example.test/via",
                                         target->BaseURL() + "/via"};
  EXPECT_EQ(proxied(), both);
  // Still one: the request through the fixed proxy was answered there and did not reach the
  // target.
  EXPECT_EQ(target->Requests().size(), 1u);

  // NO_PROXY sends it direct, where the name does not resolve: the proxy sees nothing.
  auto [bounded, cancel_bounded] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  // The 20 second bound keeps a slow name lookup from holding up the test.
  EXPECT_FALSE(client.Do(bounded, {.url = "http://api.internal.test/x"}));
  EXPECT_EQ(proxied(), both);
}

TEST(HttpClient, StreamedBodiesBothWays) {
  const std::string big(300000, 'z');
  // GET /object gives its two answers in turn, so the order of calls matters: first a 200 with 10
  // × 30000 = 300000 bytes, then a 403.
  auto s = StartForTest(Script({
      Route("GET", "/object",
            {{{"status", 200}, {"body_repeat", {{"text", "0123456789"}, {"count", 30000}}}},
             {{"status", 403}, {"body", "<Error><Code>AccessDenied</Code></Error>"}}}),
      Route("PUT", "/object", {{{"status", 200}, {"headers", {{"ETag", "\"e1\""}}}}}),
      Route("PUT", "/moved", {{{"status", 307}, {"headers", {{"Location", "/object"}}}}}),
  }));
  ASSERT_TRUE(s);
  std::string sunk;
  int pieces = 0;
  // The cap equals the body size exactly, so the inclusive limit is checked for streamed bodies
  // too.
  Request get{.url = s->BaseURL() + "/object",
              .max_response_bytes = 300000,
              .body_sink = [&](std::string_view chunk) -> Result<> {
                sunk.append(chunk);
                ++pieces;
                return {};
              }};
  auto got = DirectClient().Do(Context::Background(), get);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(sunk.size(), 300000u);
  // Twelve characters run past the ten character pattern, so the expected text wraps round to
  // "01".
  EXPECT_EQ(sunk.substr(0, 12), "012345678901");
  EXPECT_TRUE(got->body.empty());
  // More than one call shows that the body was handed over as it arrived, not gathered first.
  EXPECT_GT(pieces, 1);
  // An error answer stays in the response, where its reason can be read.
  sunk.clear();
  auto denied = DirectClient().Do(Context::Background(), get);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403);
  EXPECT_TRUE(sunk.empty());
  EXPECT_NE(denied->body.find("AccessDenied"), std::string::npos);

  // Builds a source over big that keeps its position in the caller's variable. Both are held by
  // reference or pointer and must outlive the exchange.
  auto reader = [&big](std::size_t* offset) {
    return BodySource{static_cast<std::int64_t>(big.size()),
                      [&big, offset](char* buf, std::size_t max) -> Result<std::size_t> {
                        // Gives what is left, up to max, and 0 once everything is read. With max
                        // at 200000 the calls would give 200000, 100000 and then 0.
                        std::size_t n = std::min(max, big.size() - *offset);
                        std::copy_n(big.data() + *offset, n, buf);
                        *offset += n;
                        return n;
                      }};
  };
  std::size_t offset = 0;
  auto put = DirectClient().Do(
      Context::Background(),
      {.method = "PUT", .url = s->BaseURL() + "/object", .body_source = reader(&offset)});
  ASSERT_TRUE(put) << put.error().Text();
  EXPECT_EQ(put->HeaderValue("etag"), "\"e1\"");
  auto reqs = s->Requests();
  // The two GETs come first, so the upload is at index 2.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].body, big);
  // A streamed upload takes its declared length from BodySource.size.
  EXPECT_EQ(reqs[2].Header("Content-Length"), std::to_string(big.size()));

  std::size_t again = 0;
  auto moved = DirectClient().Do(
      Context::Background(),
      {.method = "PUT", .url = s->BaseURL() + "/moved", .body_source = reader(&again)});
  ASSERT_FALSE(moved);
  // A 307 asks for the same PUT again, but the source has no way to rewind, so the client fails
  // instead of sending a partial or empty body.
  EXPECT_TRUE(moved.error().Is(ErrStreamedBodyRedirect));

  Request failing_sink = get;
  failing_sink.body_sink = [](std::string_view) -> Result<> { return Fail(Error("disk full")); };
  // A fresh script is needed because the sink sees only 2xx bodies; a 403 would bypass it and the
  // failure would not occur.
  s->SetScript(Script({Route("GET", "/object", {{{"status", 200}, {"body", "data"}}})}));
  auto full = DirectClient().Do(Context::Background(), failing_sink);
  ASSERT_FALSE(full);
  // The sink's own message is kept after the prefix, so the caller can still see why writing
  // stopped.
  EXPECT_EQ(full.error().Text(), "write response body: disk full");
  EXPECT_EQ(FailureOf(full.error())->phase, FailurePhase::kReadBody);
}

// A directory removed with the test.
struct TempDir {
  // Empty when the directory could not be created.
  std::string path;
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "http-client-XXXXXX").string();
    // mkdtemp replaces the X characters inside templ itself, which is why it gets the mutable
    // buffer and why templ then holds the real name.
    path = mkdtemp(templ.data()) ? templ : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports a failure instead of throwing; an exception leaving a destructor
    // would end the process.
    std::filesystem::remove_all(path, ec);
  }
};

TEST(HttpClient, TlsPeersAreVerifiedAndCredentialsDoNotLeaveHttps) {
  // Declared first so that it is destroyed last, after the server and clients that use the
  // certificate files.
  TempDir dir;
  auto tls = standin::WriteSelfSignedCertificate(dir.path);
  ASSERT_TRUE(tls) << tls.error().Text();
  auto plain = StartForTest();
  ASSERT_TRUE(plain);
  auto secure =
      StartForTest(Script({Route("GET", "/ok", {{{"status", 200}, {"body", "secure"}}}),
                           Route("GET", "/down",
                                 {{{"status", 302},
                                   {"headers", {{"Location", plain->BaseURL() + "/in-clear"}}}}})}),
                   {.tls = *tls});
  ASSERT_TRUE(secure);
  ASSERT_TRUE(secure->BaseURL().starts_with("https://"));

  auto untrusted = DirectClient().Do(Context::Background(), {.url = secure->BaseURL() + "/ok"});
  ASSERT_FALSE(untrusted) << "a certificate outside the trust store is refused";
  // The TLS handshake fails before any HTTP exchange, so this counts as a sending failure and the
  // server records no request.
  EXPECT_EQ(FailureOf(untrusted.error())->phase, FailurePhase::kSend);
  EXPECT_TRUE(secure->Requests().empty());

  // A self-signed certificate is its own issuer, so naming it as the CA bundle is enough for
  // verification to succeed.
  Client trusting = DirectClient({.ca_file = tls->cert});
  auto ok = trusting.Do(Context::Background(), {.url = secure->BaseURL() + "/ok"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "secure");

  ASSERT_TRUE(trusting.Do(
      Context::Background(),
      {.url = secure->BaseURL() + "/down", .headers = {{"Authorization", "Bearer secret"}}}));
  auto clear = plain->Requests();
  ASSERT_EQ(clear.size(), 1u);
  // The redirect left both HTTPS and the original origin; the request still arrives, but without
  // the credential.
  EXPECT_FALSE(clear[0].Header("Authorization"));
}

// A refusal's body is kept only up to its limit while 2xx bodies stream; the rest is
// left unread.
TEST(HttpClient, ErrorBodyLimit) {
  auto s = StartForTest(Script({
      Route("GET", "/refused",
            {{{"status", 503}, {"body_repeat", {{"text", "e"}, {"count", 100000}}}}}),
      Route("GET", "/short", {{{"status", 503}, {"body", "short"}}}),
  }));
  ASSERT_TRUE(s);
  std::string sunk;
  Request req{.url = s->BaseURL() + "/refused"};
  req.body_sink = [&](std::string_view chunk) -> Result<> {
    sunk.append(chunk);
    return {};
  };
  // max_response_bytes stays 0, so the truncation below comes from this limit alone: 1000 of the
  // 100000 bytes are kept.
  req.error_body_limit = 1000;
  auto r = DirectClient().Do(Context::Background(), req);
  // Reaching this limit is not an error, unlike exceeding max_response_bytes: the exchange
  // succeeds and the flag reports the cut.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, std::string(1000, 'e'));
  EXPECT_TRUE(r->body_truncated);
  EXPECT_TRUE(sunk.empty());

  req.url = s->BaseURL() + "/short";
  r = DirectClient().Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "short");
  // Five bytes are under the limit of 1000, so the body is whole and the flag stays clear.
  EXPECT_FALSE(r->body_truncated);
}

}  // namespace
}  // namespace lumrik::base::http
