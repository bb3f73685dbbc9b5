#include "launcher/internal/frontendbridge/wiring.hpp"

#include <gtest/gtest.h>

#include "launcher/internal/apiresponse/apiresponse.hpp"
#include "launcher/internal/browser/testing_chrome.hpp"
#include "launcher/internal/portvane/gateway_fixture_test.hpp"
#include "launcher/internal/profile/test_support.hpp"
#include "testing/cloud/cloud_standin.hpp"
#include "testing/iplookup/iplookup_standin.hpp"

namespace lumrik::frontendbridge {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kUser = "user-7";
constexpr const char* kExit = "203.0.113.7";

// The answer a route writes for an error: status, code, message and request ID.
struct Answer {
  int status = 500;
  int code = apiresponse::CodeInternalError;
  std::string message = "internal server error";
  std::string requestID;
  friend bool operator==(const Answer&, const Answer&) = default;
};
std::ostream& operator<<(std::ostream& o, const Answer& a) {
  return o << a.status << "/" << a.code << " " << a.message << " [" << a.requestID << "]";
}
Answer AnswerFor(const base::Error& err) {
  const APIError* a = err.As<APIError>();
  if (!a) return {};
  return {a->status, a->code ? a->code : apiresponse::CodeForStatus(a->status), a->message,
          a->requestID};
}

TEST(EnvironmentErrors, CodeTable) {
  auto wrapped = [](base::Error e) { return base::Wrap(std::move(e), "open environment"); };
  struct Case {
    const char* name;
    base::Error err;
    Answer want;
  };
  const Case cases[] = {
      {"invalid environment ID",
       ValidateEnvironmentID("nope").error(),
       {400, 10001, "environment_id must be a valid UUID", ""}},
      {"IP metadata unavailable",
       base::Error::WithCause("environment IP metadata unavailable: route=environment_proxy",
                              fingerprint::ErrEnvironmentIPUnavailable),
       {502, 140007, "environment IP metadata unavailable", ""}},
      {"already running",
       wrapped(environment::StateError(environment::ErrAlreadyRunning)),
       {409, 140003, "environment is already running", ""}},
      {"operation in progress",
       environment::StateError(environment::ErrOperationInProgress),
       {409, 140004, "environment operation is in progress", ""}},
      {"not running",
       environment::StateError(environment::ErrNotRunning),
       {404, 140005, "environment is not running", ""}},
      {"shutting down",
       environment::StateError(environment::ErrRuntimeShuttingDown),
       {503, 140006, "environment runtime is shutting down", ""}},
      {"same text, no identity",
       environment::NewError(409, "environment is already running"),
       {409, 140003, "environment is already running", ""}},
      {"other environment error",
       environment::NewError(400, "invalid user identity"),
       {400, 10001, "invalid user identity", ""}},
      {"cloud refusal with a code",
       wrapped(profile::MakeError(403, 30007, "no access", "req-1")),
       {403, 30007, "no access", "req-1"}},
      {"cloud refusal without a code",
       profile::MakeError(404, 0, "profile not found", "req-2"),
       {404, 10004, "profile not found", "req-2"}},
      {"empty fingerprint",
       BuildBrowserFingerprintConfig({}).error(),
       {502, 140002, "environment service returned empty fingerprint", ""}},
      {"anything else",
       base::Error("create environment proxy channel: Portvane service is not started"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error mapped = MapEnvironmentError(c.err);
    EXPECT_EQ(AnswerFor(mapped), c.want);
    EXPECT_EQ(mapped.Text(), c.want == Answer{} ? c.err.Text() : c.want.message);
  }
}

// ---- the whole open ------------------------------------------------------------------------

json Envelope(const json& data) { return profile::testsupport::Data(data); }

// The cloud routes an open calls besides the profile: synchronisation off, no plugins.
std::vector<json> SyncAndPluginRoutes() {
  return {standin::Route("POST", "/api/v1/profiles/cacheSync/download/start",
                         {Envelope({{"sync_enabled", false}, {"sync_policy", "disabled"}})}),
          standin::Route("GET", "/api/v1/plugins/snapshot",
                         {Envelope({{"environment_uuid", kID},
                                    {"complete", true},
                                    {"snapshot_digest", plugins::Digest({})},
                                    {"generated_at", 1},
                                    {"plugins", json::array()}})})};
}

class WiringTest : public portvane::testkit::GatewayTest {
 protected:
  WiringTest() : lookups(standin::BerlinExitScript(kExit, "key")) {}

  void TearDown() override {
    if (rt.environments)
      for (const auto& p : rt.environments->RegisteredProcesses()) (void)p->Stop();
    rt.environments.reset();
    GatewayTest::TearDown();
  }

  RuntimeConfig Runtime(const std::string& cloudURL) {
    RuntimeConfig r;
    r.cfg.AppURL = cloudURL;
    r.cfg.BrowserEnvironmentArgs = {"--mute-audio", "--lang"};
    r.cfg.IPDataAPIKey = "key";
    r.accountDataRoot = (root_ / "Accounts").string();
    r.environments = std::make_shared<environment::Store>();
    r.requestAuthorization = "Bearer tok-1";
    r.requestUserID = kUser;
    auto launcher = std::make_shared<browser::ChromiumLauncher>();
    launcher->Executable = chrome.path();
    launcher->Environment = chrome.Environment("run");
    launcher->Environment["LUMRIK_FAKE_CHROME_RECEIVED"] = received.string();
    r.browserLauncher = launcher;
    r.ipData = std::make_shared<IPDataSDKClient>(
        IPLookupEndpoints{lookups.IPDataURL(), lookups.OlmeroURL(), lookups.IPv6URL()});
    r.ipv6 = std::make_shared<IpifyIPv6Client>(lookups.IPv6URL());
    return r;
  }

  browser::testing_chrome::FakeChrome chrome;
  standin::IPLookupStandIn lookups;
  std::filesystem::path received = chrome.dir() / "received";
  RuntimeConfig rt;
};

// The cloud's launch configuration, a Portvane channel to the profile's upstream proxy,
// the lookup through that channel, the browser with its switches and configuration, and
// the channel gone after the close.
TEST_F(WiringTest, OpensAnEnvironmentEndToEnd) {
  std::filesystem::create_directories(received);
  portvane::testkit::Helper upstream({"http"}, root_ / "upstream.jsonl");
  std::vector<json> routes = SyncAndPluginRoutes();
  routes.push_back(
      standin::Route("GET", "/api/v1/profiles/detail",
                     {Envelope({{"uuid", kID},
                                {"name", "Shop"},
                                {"fingerprint", standin::FingerprintFollowingTheExit()},
                                {"proxy",
                                 {{"type", "http"},
                                  {"host", "127.0.0.1"},
                                  {"port", upstream.port()},
                                  {"account", "alice"},
                                  {"password", "secret"}}},
                                {"platform", "windows"}})}));
  auto cloud = standin::StartForTest(standin::Script(routes));
  ASSERT_TRUE(cloud);
  portvane::Service& gateway = StartService();
  rt = Runtime(cloud->BaseURL());
  rt.portvane =
      PortvaneChannels(std::shared_ptr<portvane::Service>(std::shared_ptr<void>(), &gateway));

  auto svc = EnvironmentService(rt);
  ASSERT_TRUE(svc) << svc.error().Text();
  auto opened = svc->Open(Deadline(60s), kID, kUser);
  ASSERT_TRUE(opened) << opened.error().Text();
  chrome.WaitReady(static_cast<int>(opened->PID));

  auto channel = gateway.Channel(kID);
  ASSERT_TRUE(channel);
  auto launches = chrome.Launches();
  ASSERT_EQ(launches.size(), 1u);
  auto args = launches[0]["args"].get<std::vector<std::string>>();
  const std::string proxySwitch =
      "--proxy-server=socks5://127.0.0.1:" + std::to_string(channel->InPort);
  for (const std::string& want : {proxySwitch, std::string("--lang=de-DE"),
                                  std::string("--accept-lang=de-DE"), std::string("--mute-audio")})
    EXPECT_NE(std::find(args.begin(), args.end(), want), args.end()) << want;
  EXPECT_EQ(std::find(args.begin(), args.end(), "--lang"), args.end());

  // The configuration follows the exit address that the lookup found through the channel.
  std::ifstream in(received / (std::to_string(opened->PID) + ".json"));
  const json config = json::parse(in)["config"];
  EXPECT_EQ(config["env_info"]["ip"], kExit);
  EXPECT_EQ(config["pub_fp_items"]["time_zone"]["time_zone_name"], "Europe/Berlin");
  EXPECT_EQ(config["pub_fp_items"]["web_rtc"]["public_ipv6"], "2001:db8::7");
  EXPECT_EQ(config["pub_fp_items"]["locale"]["mode"], "based_on_language");
  std::vector<std::string> targets;
  for (const auto& j : upstream.Journal()) targets.push_back(j.value("target", ""));
  EXPECT_EQ(targets.front(), "127.0.0.1:" + std::to_string(lookups.IPDataPort()));
  for (const auto& r : cloud->Requests()) EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");

  auto running = rt.environments->Get(kID);
  ASSERT_TRUE(running && running->Proxy);
  EXPECT_EQ(running->Proxy->LocalPort, channel->InPort);

  auto closed = svc->Close(kID);
  ASSERT_TRUE(closed) << closed.error().Text();
  ASSERT_TRUE(portvane::testkit::Eventually(
      [&] {
        auto s = rt.environments->Get(kID);
        return s && s->State == "stopped";
      },
      60s));
  EXPECT_EQ(rt.environments->Get(kID)->ExitError, "");
  EXPECT_FALSE(gateway.Channel(kID));
}

// The Local API's operations: no user is filled in while nobody is signed in, an
// environment without a proxy needs no Portvane, and the shutdown closes what runs.
TEST_F(WiringTest, ServerOperations) {
  auto cloud = standin::StartForTest(standin::Script(SyncAndPluginRoutes()));
  ASSERT_TRUE(cloud);
  appconfig::Config cfg;
  cfg.AppURL = cloud->BaseURL();
  cfg.BrowserEnvironmentArgs = {};
  const RuntimeConfig r = Runtime(cloud->BaseURL());
  auto server = NewServer(
      cfg, Options{.AccountDataRoot = r.accountDataRoot, .BrowserLauncher = r.browserLauncher});
  EXPECT_TRUE(server->ProfileStatuses().empty());

  profile::BrowserLaunchConfig launch;
  launch.Profile.UUID = kID;
  launch.Profile.Name = "Shop";
  launch.Profile.Fingerprint.text = *fingerprint::NewDefaultFingerprint();
  for (const char* user : {"", "  "}) {
    launch.UserID = user;
    auto refused = server->OpenProfile(Deadline(30s), launch);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "invalid user identity");
    ASSERT_TRUE(refused.error().As<environment::Error>());
    EXPECT_EQ(refused.error().As<environment::Error>()->Status, 400);
  }

  launch.UserID = kUser;
  auto opened = server->OpenProfile(Deadline(30s), launch);
  ASSERT_TRUE(opened) << opened.error().Text();
  chrome.WaitReady(static_cast<int>(opened->PID));
  auto args = chrome.Launches().at(0)["args"].get<std::vector<std::string>>();
  for (const auto& a : args) EXPECT_FALSE(a.starts_with("--proxy-server=")) << a;
  auto statuses = server->ProfileStatuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].State, "running");
  EXPECT_FALSE(statuses[0].Proxy);

  auto again = server->OpenProfile(Deadline(30s), launch);
  ASSERT_FALSE(again);
  EXPECT_EQ(AnswerFor(MapEnvironmentError(again.error())).code, 140003);
  ASSERT_TRUE(server->Shutdown(Deadline(60s)));
  EXPECT_EQ(server->ProfileStatuses().at(0).State, "stopped");
  auto closed = server->CloseProfile(kID);
  ASSERT_FALSE(closed);
  EXPECT_EQ(AnswerFor(MapEnvironmentError(closed.error())).code, 140005);
}

// A removal that keeps failing is tried three times under one deadline; one of a channel
// that is gone succeeds at once.
TEST_F(WiringTest, ProxyCleanupRetries) {
  portvane::testkit::Helper upstream({"socks5"}, root_ / "upstream.jsonl");
  portvane::Service& gateway = StartService();
  rt = Runtime("http://127.0.0.1:1");
  rt.portvane =
      PortvaneChannels(std::shared_ptr<portvane::Service>(std::shared_ptr<void>(), &gateway));
  auto channel = CreateEnvironmentProxyChannel(
      Deadline(10s), rt, kID, profile::ProxyConfig{"socks", "127.0.0.1", upstream.port(), "", ""});
  ASSERT_TRUE(channel) << channel.error().Text();
  ASSERT_TRUE(*channel);
  EXPECT_EQ((*channel)->ChannelID, kID);
  EXPECT_EQ(AppendEnvironmentProxyArgs({"--a"}, *channel),
            (std::vector<std::string>{
                "--a", "--proxy-server=socks5://127.0.0.1:" + std::to_string((*channel)->Port)}));

  const std::size_t before = Commands().size();
  Knobs({{"fail", {{"rmrules", 100}}}});
  auto failed = CleanupEnvironmentProxyChannel(rt, *channel);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("remove Portvane proxy channel: "))
      << failed.error().Text();
  std::size_t attempts = 0;
  for (const auto& c : Commands(before)) attempts += c.starts_with("!rmrules");
  EXPECT_EQ(attempts, 3u);

  Knobs(json::object());
  ASSERT_TRUE(CleanupEnvironmentProxyChannel(rt, *channel));
  const std::size_t afterRemoval = Commands().size();
  EXPECT_TRUE(CleanupEnvironmentProxyChannel(rt, *channel)) << "a channel that is gone";
  EXPECT_TRUE(CleanupEnvironmentProxyChannel(rt, std::nullopt));
  EXPECT_EQ(Commands().size(), afterRemoval);

  rt.portvane = nullptr;
  auto none = CreateEnvironmentProxyChannel(Deadline(1s), rt, kID,
                                            profile::ProxyConfig{"http", "h", 1, "", ""});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Portvane service is not started");
  auto direct = CreateEnvironmentProxyChannel(Deadline(1s), rt, kID, std::nullopt);
  ASSERT_TRUE(direct);
  EXPECT_FALSE(*direct);
}

}  // namespace
}  // namespace lumrik::frontendbridge
