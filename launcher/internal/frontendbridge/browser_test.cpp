// A real browser as the bridge's WebSocket client: Debian's chromium, headless, loads a
// page from a second loopback origin that connects to "/fe-bridge/ws" and reports what
// it received back to the page's own server.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/http_server.hpp"
#include "base/process.hpp"
#include "launcher/internal/frontendbridge/frontendbridge.hpp"
#include "launcher/internal/frontendbridge/runtime.hpp"
#include "launcher/internal/frontendbridge/websocket.hpp"

namespace lumrik::frontendbridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";

// The page: it says when the first event came, and sends every event so far once an
// environment change arrives (or a failure when the connection is refused).
std::string page(std::uint16_t bridgePort) {
  // The port is spliced between two raw strings. The "/ready" post goes out on the first event
  // alone, and the report carries the events in order of arrival.
  return R"(<!doctype html><script>
const events = [];
const report = (body) => fetch("/report", {method: "POST", body: JSON.stringify(body)});
const ws = new WebSocket("ws://127.0.0.1:)" +
         std::to_string(bridgePort) + R"(/fe-bridge/ws");
ws.onmessage = (m) => {
  const e = JSON.parse(m.data);
  events.push(e);
  if (events.length === 1) fetch("/ready", {method: "POST"});
  if (e.type === "environment_status") report(events);
};
ws.onerror = () => report({error: "connection failed"});
</script>)";
}

// The page's own server, on a separate port. Its handlers turn the page's posts into signals that
// a test can wait on; they capture this, so the object must stay where it was built.
class pageServer {
 public:
  explicit pageServer(std::function<std::string()> html) {
    base::Router router;
    // html runs on each request, not at construction: the bridge needs this server's origin before
    // it starts, and the page needs the bridge's port, which is known only afterwards.
    router.Handle("GET", "/page", [html](const base::HttpRequest&, base::HttpResponseWriter& w) {
      w.SetHeader("Content-Type", "text/html; charset=utf-8");
      w.Write(html());
    });
    router.Handle("POST", "/ready",
                  [this](const base::HttpRequest&, base::HttpResponseWriter&) { ready.Set(); });
    router.Handle("POST", "/report", [this](const base::HttpRequest& r, base::HttpResponseWriter&) {
      {
        std::lock_guard lock(mu);
        report = r.body;
      }
      // Set after the body is stored and the lock released, so a test woken by it reads the
      // finished report.
      reported.Set();
    });
    // Browsers ask for this icon unprompted.
    router.Handle("GET", "/favicon.ico",
                  [](const base::HttpRequest&, base::HttpResponseWriter& w) { w.SetStatus(404); });
    auto listener = base::TcpListener::Listen("127.0.0.1", "0");
    // Port "0" lets the system choose a free one; it must be read before the listener is moved
    // into the server.
    port = (*listener)->Port();
    server = std::make_unique<base::HttpServer>(std::move(router));
    server->Serve(std::move(*listener));
  }
  // Same host as the bridge but another port, which is enough to make it a different origin.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string Report() {
    std::lock_guard lock(mu);
    return report;
  }

  base::Signal ready, reported;
  std::uint16_t port = 0;
  std::unique_ptr<base::HttpServer> server;

 private:
  std::mutex mu;
  std::string report;
};

class BridgeBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so a missing browser shows as a
    // failure, not as a timeout.
    ASSERT_TRUE(fs::exists(kChromium)) << "scripts/setup.sh installs chromium";
    // The process ID keeps test processes that run side by side out of each other's profiles.
    profile_ = fs::temp_directory_path() / ("bridge-browser-" + std::to_string(::getpid()));
    fs::create_directories(profile_);
  }
  void TearDown() override {
    // Dropped before the directory is removed, since a running browser keeps writing to its
    // profile.
    browser_.reset();
    // With an error code, remove_all reports leftovers here instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(profile_, ec);
  }

  // Serves a bridge that trusts `origins`, opens the page in chromium.
  void Open(pageServer& pages, std::vector<std::string> origins) {
    appconfig::Config cfg;
    // Its origin is allowed too, but the test page never has it, so the origins argument decides
    // the outcome.
    cfg.AppURL = "https://app.lumrik.example/";
    cfg.HTTPAllowedOrigins = std::move(origins);
    bridge_ = NewServer(cfg, {});
    auto listener = base::TcpListener::Listen("127.0.0.1", "0");
    ASSERT_TRUE(listener);
    // Must be set before the browser starts, because the page text is built from it on request.
    bridgePort_ = (*listener)->Port();
    server_ = std::make_unique<base::HttpServer>(bridge_->Handler());
    server_->Serve(std::move(*listener));

    base::ProcessOptions o;
    o.path = kChromium;
    // Root needs --no-sandbox; the rest keeps the browser off every address but loopback.
    o.args = {"--headless",
              "--no-sandbox",
              "--disable-gpu",
              "--no-first-run",
              "--no-default-browser-check",
              "--disable-background-networking",
              "--disable-component-update",
              "--disable-sync",
              "--disable-extensions",
              "--disable-features=Translate,OptimizationHints,MediaRouter",
              "--disable-domain-reliability",
              "--no-pings",
              "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
              "--user-data-dir=" + profile_.string(),
              pages.origin() + "/page"};
    o.kill_on_parent_exit = true;
    auto started = base::Process::Start(o);
    ASSERT_TRUE(started) << started.error().Text();
    browser_ = std::move(*started);
  }

  fs::path profile_;
  // Members are destroyed in reverse order, so server_ goes before the bridge whose handler it
  // runs.
  std::shared_ptr<Server> bridge_;
  std::unique_ptr<base::HttpServer> server_;
  std::uint16_t bridgePort_ = 0;
  std::unique_ptr<base::Process> browser_;
};

TEST_F(BridgeBrowserTest, APageOfATrustedOriginGetsTheSnapshotThenChanges) {
  pageServer pages([this] { return page(bridgePort_); });
  Open(pages, {pages.origin()});
  ASSERT_TRUE(pages.ready.WaitFor(90s)) << "the page never heard from the bridge";

  // Begun only after the first event has come: an environment started earlier could already appear
  // in the snapshot, and the expected empty list would not hold.
  environment::Status s;
  s.EnvironmentID = "e1";
  s.State = "starting";
  s.UserDataDir = "/data/e1";
  ASSERT_TRUE(RuntimeOf(*bridge_).environments->BeginStart(s));
  ASSERT_TRUE(pages.reported.WaitFor(60s));
  // JSON.stringify keeps the members in the order they were parsed, so this also pins the key
  // order the bridge sends.
  EXPECT_EQ(pages.Report(),
            "[{\"type\":\"environment_snapshot\",\"data\":[]},{\"type\":\"environment_status\","
            "\"data\":{\"environment_id\":\"e1\",\"status\":\"starting\",\"user_data_dir\":\"/"
            "data/e1\"}}]");
}

TEST_F(BridgeBrowserTest, APageOfAnotherOriginIsRefused) {
  pageServer pages([this] { return page(bridgePort_); });
  // Differs from the page's origin in the port alone, so the test fails if ports are ignored.
  Open(pages, {"http://127.0.0.1:1"});
  ASSERT_TRUE(pages.reported.WaitFor(90s));
  EXPECT_EQ(pages.Report(), "{\"error\":\"connection failed\"}");
  // The refusal has to come before the client joins the hub: no event got out, and no client is
  // counted.
  EXPECT_FALSE(pages.ready.IsSet());
  EXPECT_EQ(RuntimeOf(*bridge_).wsHub->Clients(), 0u);
}

}  // namespace
}  // namespace lumrik::frontendbridge
