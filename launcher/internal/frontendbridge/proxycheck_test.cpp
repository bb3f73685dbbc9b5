#include "launcher/internal/frontendbridge/proxycheck.hpp"

#include <future>
#include <set>

#include "base/http_server.hpp"
#include "launcher/internal/portvane/gateway_fixture_test.hpp"
#include "testing/cloud/cloud_standin.hpp"

namespace lumrik::frontendbridge {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using portvane::testkit::Eventually;
using portvane::testkit::Helper;

// Empty for an accepted request, so one comparison with the expected error covers both outcomes.
std::string MessageOf(const base::Result<NormalizedProxyCheck>& r) {
  return r ? std::string() : r.error().Text();
}

TEST(ProxyCheckRequest, Normalisation) {
  auto proxy = [](std::string type, std::string host, std::int64_t port) {
    ProxyCheckRequest r;
    r.Type = std::move(type);
    r.Host = std::move(host);
    r.Port = port;
    return r;
  };
  // The mode is padded and in capitals, so each local row also shows that it is trimmed and
  // lowered.
  auto local = [](auto edit) {
    ProxyCheckRequest r;
    r.Mode = " LOCAL ";
    edit(r);
    return r;
  };
  // The proxy is the smallest valid one, which leaves the timeout as the only thing that can be
  // refused.
  auto timed = [&](std::optional<std::int64_t> ms) {
    auto r = proxy("http", "h", 1);
    r.TimeoutMS = ms;
    return r;
  };
  const std::string badHost = "host must be an IP address or DNS hostname";
  struct Case {
    std::string name;
    ProxyCheckRequest req;
    std::string error;  // empty: accepted
    std::string type;   // of the accepted proxy; empty: local mode
    std::string host;
    Duration timeout = 10s;
  };
  ProxyCheckRequest direct = proxy("http", "h", 1);
  direct.Mode = "direct";
  direct.TimeoutMS = 5;  // the mode is refused before the timeout is looked at
  // Limits are tested from both sides: 99 and 100 ms, 30000 and 30001 ms, ports 0 and 65536. The
  // IPv6 row keeps its capitals where the name in the first row is lowered. The last two rows get
  // as far as the profile's own rules, and their messages show that the "proxy." prefix is gone.
  const std::vector<Case> cases = {
      {"socks5 without mode", proxy("SOCKS5", "Proxy.Example", 1080), "", "socks", "proxy.example"},
      {"local", local([](auto&) {}), "", "", ""},
      {"local with blank type", local([](auto& r) { r.Type = "  "; }), "", "", ""},
      {"local with port", local([](auto& r) { r.Port = 8080; }),
       "proxy fields must be omitted when mode is local"},
      {"local with type", local([](auto& r) { r.Type = "http"; }),
       "proxy fields must be omitted when mode is local"},
      {"local with password", local([](auto& r) { r.Password = "p"; }),
       "proxy fields must be omitted when mode is local"},
      {"unknown mode", direct, "mode must be proxy or local"},
      {"timeout 99", timed(99), "timeout_ms must be between 100 and 30000"},
      {"timeout 0", timed(0), "timeout_ms must be between 100 and 30000"},
      {"timeout 30001", timed(30001), "timeout_ms must be between 100 and 30000"},
      {"timeout 100", timed(100), "", "http", "h", 100ms},
      {"timeout 30000", timed(30000), "", "http", "h", 30s},
      {"timeout null", timed(std::nullopt), "", "http", "h", 10s},
      {"port 0", proxy("http", "h", 0), "port must be between 1 and 65535"},
      {"port 65536", proxy("http", "h", 65536), "port must be between 1 and 65535"},
      {"bracketed IPv6", proxy("http", " [ 2001:DB8::1 ] ", 1), "", "http", "2001:DB8::1"},
      {"IPv4 as written", proxy("https", "10.0.0.1", 1), "", "https", "10.0.0.1"},
      {"blank host", proxy("http", " [ ] ", 1), "host is required"},
      {"user in host", proxy("http", "u@h", 1), badHost},
      {"scheme in host", proxy("http", "http://h", 1), badHost},
      {"empty label", proxy("http", "a..b", 1), badHost},
      {"trailing dot", proxy("http", "a.b.", 1), badHost},
      {"label starting with -", proxy("http", "-a.b", 1), badHost},
      {"label ending with -", proxy("http", "a-.b", 1), badHost},
      {"non-ASCII label", proxy("http", "bücher.de", 1), badHost},
      {"label of 64", proxy("http", std::string(64, 'a') + ".b", 1), badHost},
      {"254 characters", proxy("http", std::string(200, 'a').insert(60, ".").substr(0, 254), 1),
       badHost},
      {"ftp", proxy("ftp", "h", 21), "type must be http, https, socks, socks5, or ssh"},
      {"no type", proxy(" ", "h", 21), "type is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NormalizeProxyCheckRequest(c.req);
    EXPECT_EQ(MessageOf(r), c.error);
    if (!r) {
      const APIError* api = r.error().As<APIError>();
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->status, 400);
      // A refusal has no value to compare.
      continue;
    }
    EXPECT_EQ(r->timeout, c.timeout);
    // An empty type in the row stands for local mode, where no proxy may be present.
    EXPECT_EQ(r->proxy.has_value(), !c.type.empty());
    if (r->proxy) {
      EXPECT_EQ(r->proxy->Type, c.type);
      EXPECT_EQ(r->proxy->Host, c.host);
    }
  }
}

TEST(ProxyCheckRequest, ConnectionErrors) {
  struct Case {
    base::Error err;
    std::string code;
  };
  // The first two rows are recognised by kind even through a wrapping text. The others are plain
  // errors in mixed case, so only the lowered text can decide; the last one contains none of the
  // words and falls through to the general code.
  const std::vector<Case> cases = {
      {base::Wrap(base::ErrCanceled, "lookup"), "PROXY_CHECK_CANCELED"},
      {base::Wrap(base::ErrDeadlineExceeded, "lookup"), "PROXY_TIMEOUT"},
      {base::Error("Connection Timeout after 300 ms"), "PROXY_TIMEOUT"},
      {base::Error("SOCKS5 Authentication failed"), "PROXY_AUTH_FAILED"},
      {base::Error("received HTTP code 407 Proxy Authentication Required"), "PROXY_AUTH_FAILED"},
      {base::Error("proxy said: Unauthorized"), "PROXY_AUTH_FAILED"},
      {base::Error("Connection refused"), "PROXY_CONNECT_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Text());
    EXPECT_EQ(ProxyCheckConnectionError(c.err).first, c.code);
  }
}

// The Portvane service as the bridge's channel service, remembering what it created.
class PortvaneChannels : public ChannelService {
 public:
  // The service is borrowed and must outlive this object, which configurations and queued cleanup
  // tasks share.
  explicit PortvaneChannels(portvane::Service& svc) : svc_(svc) {}
  base::Result<portvane::ProxyChannel> CreateChannel(const base::Context& ctx,
                                                     const portvane::ProxyInfo& info) override {
    // Called outside the mutex, which guards only the records. A check may run on another thread
    // than the test that reads them.
    auto ch = svc_.CreateChannel(ctx, info);
    std::lock_guard lock(mu_);
    // A failed creation has no ID to remember, but what was asked for is recorded either way.
    if (ch) created_.push_back(ch->ChannelID);
    lastInfo_ = info;
    return ch;
  }
  base::Result<> RemoveChannel(const base::Context& ctx, const std::string& id) override {
    return svc_.RemoveChannel(ctx, id);
  }
  // Returns a copy, so the caller can walk the list without the mutex.
  std::vector<std::string> Created() {
    std::lock_guard lock(mu_);
    return created_;
  }
  portvane::ProxyInfo LastInfo() {
    std::lock_guard lock(mu_);
    return lastInfo_;
  }

 private:
  portvane::Service& svc_;
  std::mutex mu_;
  std::vector<std::string> created_;
  portvane::ProxyInfo lastInfo_;
};

// The metadata service of the tests: a JSON answer of the cloud stand-in. A refusal is
// reported as a plain error, so only the check's own answer count can tell it apart.
class metadataAt final : public ProxyCheckIPDataClient {
 public:
  explicit metadataAt(std::string url) : url_(std::move(url)) {}
  base::Result<ProxyCheckIPDetails> LookupSelfDetails(const base::Context& ctx, std::string_view,
                                                      const IPHTTPClient& client) const override {
    base::http::Request req;
    req.url = url_;
    req.max_response_bytes = 1 << 20;
    // A transport error is passed on as it is, so the check classifies the client's own error.
    auto resp = LUMRIK_TRY(client.Do(ctx, req));
    if (resp.status != 200) return base::Failf("metadata answered {}", resp.status);
    auto doc = json::parse(resp.body);
    ProxyCheckIPDetails d;
    // A missing key gives empty text, which the check then reports as an invalid answer.
    d.ExitIP = doc.value("ip", "");
    d.Country = doc.value("country", "");
    d.City = doc.value("city", "");
    // Without "lat" the location stays absent rather than becoming 0, 0.
    if (doc.contains("lat")) d.Location = ProxyCheckLocation{doc["lat"], doc["lon"]};
    return d;
  }

 private:
  std::string url_;
};

class ProxyCheckTest : public portvane::testkit::GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    cloud_ = standin::StartForTest();
    ASSERT_TRUE(cloud_);
  }

  // Sets the answer to GET /ip, the address Runtime() points the lookup at. The failure table
  // calls it again before each row.
  void Metadata(json answer) {
    cloud_->SetScript(standin::Script({standin::Route("GET", "/ip", {std::move(answer)})}));
  }

  // The service starts on first use, so a test can still change its options before that. It is
  // then kept, and Created() adds up over the checks of the test.
  std::shared_ptr<PortvaneChannels> Channels() {
    if (!channels_) channels_ = std::make_shared<PortvaneChannels>(StartService());
    return channels_;
  }

  // Builds a new configuration around the same channel service. Without a coordinator there is no
  // slot limit, and a failed removal is not retried by a worker.
  RuntimeConfig Runtime(std::shared_ptr<ProxyCheckCoordinator> coordinator = nullptr) {
    RuntimeConfig rt;
    rt.portvane = Channels();
    rt.proxyChecks = std::move(coordinator);
    rt.proxyCheckIPData = std::make_shared<metadataAt>(cloud_->BaseURL() + "/ip");
    return rt;
  }

  static ProxyCheckRequest Via(std::string type, std::uint32_t port, std::string user = "",
                               std::string pass = "") {
    ProxyCheckRequest r;
    r.Type = std::move(type);
    r.Host = "127.0.0.1";
    r.Port = port;
    r.Account = std::move(user);
    r.Password = std::move(pass);
    return r;
  }

  // No channel of the check is left in the service.
  void ExpectChannelsRemoved() {
    // Covers the channels of earlier checks in the test as well, since the list is never cleared.
    for (const auto& id : Channels()->Created()) EXPECT_FALSE(svc_->Channel(id)) << id;
  }

  std::unique_ptr<standin::CloudStandIn> cloud_;
  std::shared_ptr<PortvaneChannels> channels_;
};

TEST_F(ProxyCheckTest, SucceedsThroughEachUpstreamKind) {
  // The blanks around the address are deliberate: the expected IP below has none, so CheckProxy
  // must have trimmed it.
  Metadata(standin::JsonAnswer(
      200, R"({"ip":" 203.0.113.7 ","country":"NL","city":"Amsterdam","lat":52.37,"lon":4.9})"));
  Helper socks({"socks5", "--user", "u", "--pass", "p"}, Helpers());
  Helper http({"http", "--user", "u", "--pass", "p"}, Helpers());
  struct Case {
    std::string type;
    std::uint32_t port;
    std::string protocol;  // as Portvane was asked
  };
  // "SOCKS5" is written as a user might send it; Portvane must be asked for "socks".
  for (const Case& c :
       std::vector<Case>{{"SOCKS5", socks.port(), "socks"}, {"http", http.port(), "http"}}) {
    SCOPED_TRACE(c.type);
    auto r = CheckProxy(base::Context::Background(), Runtime(), Via(c.type, c.port, "u", "p"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->Error) << r->Error->Code;
    EXPECT_EQ(r->IP, "203.0.113.7");
    EXPECT_EQ(r->Country, "NL");
    ASSERT_TRUE(r->Location);
    EXPECT_DOUBLE_EQ(r->Location->latitude, 52.37);
    EXPECT_EQ(Channels()->LastInfo().Protocol, c.protocol);
    // The check leaves the ID empty and uses the one that comes back with the created channel.
    EXPECT_EQ(Channels()->LastInfo().ChannelID, "");
  }
  // Each check went through its upstream proxy with its credentials (one journal for both).
  auto seen = socks.Journal();
  // One entry for each check. The modes are gathered in a set, so the order of entries does not
  // matter.
  ASSERT_EQ(seen.size(), 2u);
  std::set<std::string> modes;
  for (const auto& entry : seen) {
    modes.insert(entry["mode"].get<std::string>());
    EXPECT_EQ(entry["user"], "u");
  }
  EXPECT_EQ(modes, (std::set<std::string>{"http", "socks5"}));
  auto requests = cloud_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // rfind with position 0 tests for a prefix without searching the rest of the header.
  EXPECT_EQ(requests[0].Header("User-Agent").value_or("").rfind("Lumrik-Launcher/", 0), 0u);
  ExpectChannelsRemoved();
  EXPECT_EQ(Channels()->Created().size(), 2u);

  // Local mode goes out through the system proxy settings (none here) without a channel.
  ProxyCheckRequest local;
  local.Mode = " LOCAL ";
  auto direct = CheckProxy(base::Context::Background(), Runtime(), local);
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ(direct->IP, "203.0.113.7");
  // Still two channels while the requests rise to three: the local lookup went out without one.
  EXPECT_EQ(Channels()->Created().size(), 2u);
  EXPECT_EQ(cloud_->Requests().size(), 3u);
}

TEST_F(ProxyCheckTest, FailuresAreReportedInTheAnswer) {
  Helper refusing({"http", "--status", "403"}, Helpers());
  Helper needsAuth({"socks5", "--user", "u", "--pass", "p"}, Helpers());
  Helper socks({"socks5"}, Helpers());
  struct Case {
    std::string name;
    json metadata;
    ProxyCheckRequest req;
    std::string code;
    std::string message;
  };
  // 300 ms against an answer delayed by 3000 ms, so the budget runs out long before the metadata
  // arrives.
  auto timed = [](ProxyCheckRequest r) {
    r.TimeoutMS = 300;
    return r;
  };
  // The rows fail at successive stages: at the upstream proxy, at the metadata service, in the
  // content of its answer and on time. Wrong credentials end as PROXY_CONNECT_FAILED because the
  // error that reaches the lookup through the channel has none of the authentication words in it.
  const std::vector<Case> cases = {
      {"upstream refuses", standin::JsonAnswer(200, R"({"ip":"203.0.113.7"})"),
       Via("http", refusing.port()), "PROXY_CONNECT_FAILED", "proxy connection failed"},
      {"wrong credentials", standin::JsonAnswer(200, R"({"ip":"203.0.113.7"})"),
       Via("socks5", needsAuth.port(), "u", "wrong"), "PROXY_CONNECT_FAILED",
       "proxy connection failed"},
      {"metadata refuses", standin::JsonAnswer(500, "{}"), Via("socks5", socks.port()),
       "IP_METADATA_UNAVAILABLE", "the proxy connected, but IP metadata lookup is unavailable"},
      {"exit address is no address", standin::JsonAnswer(200, R"({"ip":"a.b.c.d"})"),
       Via("socks5", socks.port()), "IP_METADATA_INVALID",
       "the proxy connected, but the IP metadata response was invalid"},
      {"budget runs out",
       {{"status", 200}, {"body", "{}"}, {"delay_ms", 3000}},
       timed(Via("socks5", socks.port())),
       "PROXY_TIMEOUT",
       "proxy connection timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata(c.metadata);
    auto r = CheckProxy(base::Context::Background(), Runtime(), c.req);
    // The call itself succeeds; the failure is inside the response.
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(r->Error);
    EXPECT_EQ(r->Error->Code, c.code);
    EXPECT_EQ(r->Error->Message, c.message);
    EXPECT_EQ(r->IP, "");
    if (c.code == "PROXY_TIMEOUT") {
      // The lookup cannot report a timeout before its 300 ms are over, so the measured time must
      // be at least that.
      EXPECT_GE(r->ResponseTimeMS, 300);
    }
    // A failed check still sends its response time, unlike the fields that are left out when
    // empty.
    auto body = base::json::EncodeRecord(*r);
    EXPECT_NE(body.find(R"("response_time_ms":)"), std::string::npos) << body;
  }
  // The failed checks must have removed their channels too, just as successful ones do.
  ExpectChannelsRemoved();
}

// The web application going away cancels its request's context; the check ends at once,
// and its channel and slot are still given back.
TEST_F(ProxyCheckTest, ClientGoingAwayCancelsTheCheck) {
  // The answer is held back for 20 seconds, longer than the default lookup budget of 10. No answer
  // can therefore end this check, and the code tells a cancellation from a timeout.
  Metadata({{"status", 200}, {"body", R"({"ip":"203.0.113.7"})"}, {"delay_ms", 20000}});
  Helper socks({"socks5"}, Helpers());
  auto coordinator = std::make_shared<ProxyCheckCoordinator>();
  auto rt = Runtime(coordinator);
  // Carries the result out of the handler, since the client that asked is gone before there is a
  // response to read.
  std::promise<base::Result<ProxyCheckResponse>> outcome;
  base::Router router;
  router.Handle("POST", "/check", [&](const base::HttpRequest& req, base::HttpResponseWriter& w) {
    // The request's own context is what must be canceled when the connection closes.
    outcome.set_value(CheckProxy(req.ctx, rt, Via("socks5", socks.port())));
    w.SetStatus(200);
  });
  base::HttpServer server(std::move(router));
  auto listener = base::TcpListener::Listen("127.0.0.1", "0");
  ASSERT_TRUE(listener);
  // Port "0" lets the system choose a free one; it is read before the listener moves into the
  // server.
  const auto port = (*listener)->Port();
  server.Serve(std::move(*listener));
  {
    portvane::testkit::Client client(port);
    ASSERT_TRUE(client.connected());
    client.Send("POST /check HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    // Waits until the metadata request has arrived, so that closing hits a lookup in progress. A
    // cancellation during channel setup would come back as a 503 error instead of a response.
    ASSERT_TRUE(Eventually([&] { return !cloud_->Requests().empty(); }));
  }  // the client closes while the lookup waits for the metadata
  auto done = outcome.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->Error);
  EXPECT_EQ(r->Error->Code, "PROXY_CHECK_CANCELED");
  EXPECT_EQ(r->Error->Message, "proxy check was canceled");
  // Below the default budget of 10 seconds: the check ended because of the cancellation and did
  // not wait its time out.
  EXPECT_LT(r->ResponseTimeMS, 10000);
  ExpectChannelsRemoved();
  // No polling is needed, as CheckProxy had returned before the promise was set. Taking all four
  // slots shows that the canceled check gave its own back.
  for (int i = 0; i < kMaxConcurrentProxyChecks; ++i) EXPECT_TRUE(coordinator->Acquire()) << i;
}

// A lookup that waits until the test lets it go, to hold checks in flight.
struct HeldLookups final : ProxyCheckIPDataClient {
  // Mutable because the lookup is a const method and still has to lock, count and wait.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable int entered = 0;
  bool open = false;
  base::Result<ProxyCheckIPDetails> LookupSelfDetails(const base::Context&, std::string_view,
                                                      const IPHTTPClient&) const override {
    std::unique_lock lock(mu);
    ++entered;
    // One condition variable serves both directions, the test waiting for entries and the lookups
    // waiting to be let go. notify_one could wake another held lookup instead of the test.
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return ProxyCheckIPDetails{"192.0.2.1"};
  }
  // Returns once n lookups have entered, which means their checks hold their slots already.
  void WaitEntered(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
  // Stays open for good, so lookups that come later pass straight through.
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(ProxyCheckSlots, FifthCheckIsRefusedUntilOneEnds) {
  auto held = std::make_shared<HeldLookups>();
  RuntimeConfig rt;
  rt.proxyChecks = std::make_shared<ProxyCheckCoordinator>();
  rt.proxyCheckIPData = held;
  ProxyCheckRequest local;
  local.Mode = "local";  // needs no channel service
  std::vector<std::future<base::Result<ProxyCheckResponse>>> running;
  for (int i = 0; i < 4; ++i)
    running.push_back(std::async(
        std::launch::async, [&] { return CheckProxy(base::Context::Background(), rt, local); }));
  // Without this wait the extra check could take a slot ahead of one of the four, and would then
  // be held itself instead of refused.
  held->WaitEntered(4);
  // Returns although the lookups are still held, so the refusal must come before the lookup.
  auto refused = CheckProxy(base::Context::Background(), rt, local);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "too many proxy checks are in progress");
  EXPECT_EQ(refused.error().As<APIError>()->status, 429);
  held->Open();
  for (auto& f : running) {
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->IP, "192.0.2.1");
  }
  // The four results were collected above, so their slots are free again and this check gets
  // through.
  EXPECT_TRUE(CheckProxy(base::Context::Background(), rt, local));

  // This request passes the rules, since "h" is a valid name. It is refused because the
  // configuration has no channel service, which the local checks above never needed.
  ProxyCheckRequest proxied;
  proxied.Type = "http";
  proxied.Host = "h";
  proxied.Port = 1;
  auto unavailable = CheckProxy(base::Context::Background(), rt, proxied);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().Text(), "proxy check service is unavailable");
}

// Adds checks whose channel removal fails on purpose, and ways to count free slots and failed
// removals.
class ProxyCheckCleanupTest : public ProxyCheckTest {
 protected:
  // Runs one successful check whose channel removal fails `failures` times in a row.
  void CheckWithFailingRemoval(const std::shared_ptr<ProxyCheckCoordinator>& coordinator,
                               int failures) {
    // Set before the check runs, because the check makes its own removal attempts before it
    // returns.
    Knobs({{"fail", {{"rmrules", failures}}}});
    Metadata(standin::JsonAnswer(200, R"({"ip":"203.0.113.7"})"));
    auto r = CheckProxy(base::Context::Background(), Runtime(coordinator),
                        Via("socks5", socks_->port()));
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->Error);  // the failed removal changes nothing in the answer
  }
  // Slots free now: taken and given back.
  int FreeSlots(const std::shared_ptr<ProxyCheckCoordinator>& coordinator) {
    // Counts by taking slots until one is refused, then gives them back. While it counts, a new
    // check could be turned away, so it is called when none is running.
    int n = 0;
    while (n < kMaxConcurrentProxyChecks && coordinator->Acquire()) ++n;
    for (int i = 0; i < n; ++i) coordinator->Release();
    return n;
  }
  int FailedRuleRemovals() {
    int n = 0;
    // Failed calls stand in the command list with a leading "!", so successful removals are not
    // counted.
    for (const auto& c : Commands())
      if (c.rfind("!rmrules", 0) == 0) ++n;
    return n;
  }
  void SetUp() override {
    ProxyCheckTest::SetUp();
    socks_ = std::make_unique<Helper>(std::vector<std::string>{"socks5"}, Helpers());
  }
  // The cap is twice the first delay, so the wait doubles once and then stays level: 5 ms gives 5,
  // 10, 10.
  static ProxyCheckRetryPolicy Fast(Duration first, int attempts) {
    ProxyCheckRetryPolicy p;
    p.firstDelay = first;
    p.maxDelay = first * 2;
    p.maxAttempts = attempts;
    return p;
  }
  std::unique_ptr<Helper> socks_;
};

TEST_F(ProxyCheckCleanupTest, WorkerRemovesTheChannelThenFreesTheSlot) {
  auto coordinator = std::make_shared<ProxyCheckCoordinator>(Fast(20ms, 10));
  // The check's own three attempts fail; the worker's first one succeeds.
  CheckWithFailingRemoval(coordinator, 3);
  // Polled, because the worker frees the slot after CheckProxy has already returned.
  ASSERT_TRUE(Eventually([&] { return FreeSlots(coordinator) == kMaxConcurrentProxyChecks; }));
  ExpectChannelsRemoved();
  // Exactly the three scripted failures: the worker's first attempt found none left.
  EXPECT_EQ(FailedRuleRemovals(), 3);
}

TEST_F(ProxyCheckCleanupTest, RetriesAreBounded) {
  auto coordinator = std::make_shared<ProxyCheckCoordinator>(Fast(5ms, 3));
  // 1000 failures are far more than the test can use up, so no attempt succeeds.
  CheckWithFailingRemoval(coordinator, 1000);
  // Three removals of three calls each by the worker after the check's own three; then the
  // slot returns although the channel never went.
  ASSERT_TRUE(Eventually([&] { return FreeSlots(coordinator) == kMaxConcurrentProxyChecks; }));
  // Twelve in all. A surplus would mean that the worker goes on past its limit of three attempts.
  EXPECT_EQ(FailedRuleRemovals(), 3 + 3 * 3);
}

TEST_F(ProxyCheckCleanupTest, PortvaneRestartReleasesTheSlots) {
  // Retries so far apart that only the restart can give the slots back in time.
  auto coordinator = std::make_shared<ProxyCheckCoordinator>(Fast(1h, 10));
  // Set before the first check, which starts the service. The weak pointer keeps the options from
  // holding the coordinator alive after the test body ends.
  opts_.Restarting = [weak = std::weak_ptr(coordinator)](const std::string&, portvane::Duration) {
    if (auto c = weak.lock()) c->GatewayRestarted();
  };
  // Each check leaves its channel behind and hands over its slot. The worker waits an hour on the
  // first, and the other three stay queued.
  for (int i = 0; i < kMaxConcurrentProxyChecks; ++i) CheckWithFailingRemoval(coordinator, 1000);
  // True at once, without polling: a slot is handed over before CheckProxy returns.
  EXPECT_EQ(FreeSlots(coordinator), 0);
  auto refused =
      CheckProxy(base::Context::Background(), Runtime(coordinator), Via("socks5", socks_->port()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().As<APIError>()->status, 429);

  // The latest "run" entry belongs to the Portvane process now running.
  const int pid = Journal("run").back()["pid"];
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // The four slots return without one successful removal: the new generation ends the wait in
  // progress and lets the queued tasks drop at once.
  ASSERT_TRUE(Eventually([&] { return FreeSlots(coordinator) == kMaxConcurrentProxyChecks; }));
  // The restarted Portvane no longer holds them, and checks work again.
  ASSERT_TRUE(Eventually([&] { return Journal("run").size() == 2; }));
  ExpectChannelsRemoved();
  // Lifts the scripted failures, so that the last check can remove its channel normally.
  Knobs(json::object());
  auto again =
      CheckProxy(base::Context::Background(), Runtime(coordinator), Via("socks5", socks_->port()));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->IP, "203.0.113.7");
}

}  // namespace
}  // namespace lumrik::frontendbridge
