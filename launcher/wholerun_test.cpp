// The whole product through its two doors: the built launcher as a child process, with
// every outside service as a loopback stand-in (the cloud with object storage, the lookup
// services, an upstream proxy, the release server) and the Portvane and Chromium
// stand-ins beside it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "base/http_client.hpp"
#include "launcher/sandbox_test.hpp"
#include "testing/mainjob/standins.hpp"

namespace lumrik::launcher {
namespace {

namespace mj = testing::mainjob;
using nlohmann::json;

bool processGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The bridge's WebSocket as the web application holds it: the upgrade, then the text
// frames of the events (unmasked, as a server sends them).
class EventStream {
 public:
  EventStream(const std::string& address, const std::string& origin) {
    const auto colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    const std::string upgrade = "GET /fe-bridge/ws HTTP/1.1\r\nHost: " + address +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\nOrigin: " +
                                origin + "\r\n\r\n";
    if (::send(fd_, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) < 0) return;
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return;
    status_ = buf_.substr(0, buf_.find("\r\n"));
    buf_.erase(0, buf_.find("\r\n\r\n") + 4);
  }
  ~EventStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& Status() const { return status_; }

  // The next event whose JSON satisfies pred, within the limit; null when none came.
  json Next(const std::function<bool(const json&)>& pred, Clock::duration limit = kLimit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      std::string text;
      if (!frame(text, until)) return nullptr;
      json event = json::parse(text, nullptr, false);
      if (!event.is_discarded() && pred(event)) return event;
    }
    return nullptr;
  }

 private:
  bool fill(int timeout_ms = 60000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char chunk[8192];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  bool need(std::size_t n, Clock::time_point until) {
    while (buf_.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  // One whole text frame (control frames are skipped).
  bool frame(std::string& text, Clock::time_point until) {
    for (;;) {
      if (!need(2, until)) return false;
      const int opcode = buf_[0] & 0x0f;
      std::size_t len = buf_[1] & 0x7f, head = 2;
      if (len == 126) {
        if (!need(4, until)) return false;
        len = (std::size_t(std::uint8_t(buf_[2])) << 8) | std::uint8_t(buf_[3]);
        head = 4;
      } else if (len == 127) {
        if (!need(10, until)) return false;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | std::uint8_t(buf_[i]);
        head = 10;
      }
      if (!need(head + len, until)) return false;
      std::string payload = buf_.substr(head, len);
      buf_.erase(0, head + len);
      if (opcode == 1) {
        text = std::move(payload);
        return true;
      }
    }
  }

  int fd_ = -1;
  std::string buf_, status_;
};

struct Answer {
  int status = 0;
  json body;
};

class WholeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string_view(build_values::kChannel) != "test")
      GTEST_SKIP()
          << "the stand-ins are plain-HTTP loopback services, which only a "
             "test-channel build accepts (scripts/test.sh runs these in build/test-channel)";
  }

  // Starts the stand-ins and the launcher; gives false (with the reason recorded) when
  // the run did not come up.
  bool Start(const mj::Options& options = {}, std::vector<std::string> env = {}) {
    auto started = mj::StandIns::Start(options);
    if (!started) {
      ADD_FAILURE() << started.error().Text();
      return false;
    }
    standins = std::move(*started);
    box.WriteValidConfig();
    box.WriteConfig(standins->Config().dump());
    const json scenario = {{"cookies", "consume"},
                           {"environment", {{"visit", standins->CloudURL() + "/"}}}};
    env.push_back("LUMRIK_FAKE_CHROME_SCENARIO=" + scenario.dump());
    env.push_back("LUMRIK_FAKE_CHROME_RECORD=" + launches.string());
    box.SetEnv(std::move(env));
    launcher.emplace(box.Start({}));
    if (!box.WaitForLog("frontend bridge listening address=")) {
      ADD_FAILURE() << box.log();
      return false;
    }
    std::smatch local;
    const std::string log = box.log();
    if (!std::regex_search(log, local, std::regex(R"(Local API listening address=(\S+)\n)"))) {
      ADD_FAILURE() << log;
      return false;
    }
    localAPI = "http://" + local[1].str();
    return true;
  }

  Answer Call(const std::string& method, const std::string& url, std::optional<json> body,
              std::vector<base::http::Header> headers = {}) {
    base::http::Request req;
    req.method = method;
    req.url = url;
    req.headers = std::move(headers);
    if (body) {
      req.body = body->dump();
      req.headers.push_back({"Content-Type", "application/json"});
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kLimit);
    auto resp = base::http::Client().Do(ctx, req);
    if (!resp) {
      ADD_FAILURE() << method << " " << url << ": " << resp.error().Text();
      return {};
    }
    return {resp->status, json::parse(resp->body, nullptr, false)};
  }
  Answer Local(const std::string& method, const std::string& target, std::optional<json> body) {
    return Call(method, localAPI + target, std::move(body), {{"X-API-Key", mj::kAPIKey}});
  }
  Answer Bridge(const std::string& method, const std::string& target, std::optional<json> body) {
    return Call(method, "http://" + kBridge + target, std::move(body),
                {{"Origin", standins->CloudURL()}});
  }

  // The Chromium stand-in's starts for environments, in order.
  std::vector<json> EnvironmentLaunches() const {
    std::vector<json> out;
    std::ifstream in(launches);
    for (std::string line; std::getline(in, line);) {
      json l = json::parse(line, nullptr, false);
      if (l.is_object() &&
          l["args"].dump().find("--lumrik-launch=environment") != std::string::npos)
        out.push_back(std::move(l));
    }
    return out;
  }
  static bool HasArg(const json& launch, const std::string& prefix) {
    for (const auto& a : launch["args"])
      if (a.get<std::string>().starts_with(prefix)) return true;
    return false;
  }
  std::size_t CloudCount(const std::string& call) const {
    auto calls = standins->CloudCalls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }

  // Ends the launcher with --shutdown; its exit code.
  int Shutdown() {
    EXPECT_EQ(box.Run({"--shutdown"}).code, 0);
    auto ended = launcher->Wait();
    if (!ended) return -1;
    return ended->code;
  }

  const std::string kBridge = std::string(buildinfo::ForChannel("test")->BridgeAddress);
  Sandbox box;
  fs::path launches = box.install().parent_path() / "chrome-launches.jsonl";
  std::unique_ptr<mj::StandIns> standins;
  std::optional<Child> launcher;
  std::string localAPI;
};

constexpr const char* kFinalized = "operation=profile_finalize event=end";

// The Local API's open, status and close, then the bridge's sign-in, open and close with
// its events: each open runs the browser through a Portvane channel to the cloud's
// upstream proxy, and each close uploads the profile to object storage, which the next
// open reads back.
TEST_F(WholeRun, BothDoorsOpenAndCloseTheCloudEnvironment) {
  ASSERT_TRUE(Start());
  const std::string id = mj::kEnvironmentID;

  Answer opened =
      Local("POST", "/profiles/open", json{{"uuid", id}, {"user_id", std::stoi(mj::kUserID)}});
  ASSERT_EQ(opened.body["code"], 0) << opened.body.dump() << box.log();
  EXPECT_EQ(opened.body["data"]["status"], "running");
  EXPECT_EQ(opened.body["data"]["name"], mj::kEnvironmentName);
  const int pid = opened.body["data"]["pid"].get<int>();
  auto started = EnvironmentLaunches();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["pid"], pid);
  EXPECT_TRUE(HasArg(started[0], "--proxy-server=socks5://127.0.0.1:")) << started[0].dump();
  EXPECT_EQ(CloudCount("GET /api/v1/local/profiles/detail"), 1u);

  Answer status = Local("GET", "/profiles/status?uuid=" + id, std::nullopt);
  ASSERT_EQ(status.body["code"], 0) << status.body.dump();
  EXPECT_EQ(status.body["data"]["list"][0]["status"], "running");
  EXPECT_EQ(Call("GET", localAPI + "/profiles/status", std::nullopt).body["code"], 60001)
      << "a caller without the key";

  Answer closed = Local("POST", "/profiles/close", json{{"uuid", id}});
  ASSERT_EQ(closed.body["code"], 0) << closed.body.dump();
  ASSERT_TRUE(box.WaitForLog(kFinalized)) << box.log();
  EXPECT_TRUE(processGone(pid));
  // The exit address lookup and the browser's first page (fetched before it took the
  // close) went through the channel and the cloud's upstream proxy.
  const std::string cloud = standins->CloudURL().substr(std::string_view("http://").size());
  const auto targets = standins->ProxyTargets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), cloud), targets.end());
  EXPECT_GE(targets.size(), 2u);
  EXPECT_EQ(CloudCount("GET /"), 1u);
  EXPECT_EQ(CloudCount("PUT /storage/environment/cache.zip"), 1u);
  EXPECT_EQ(CloudCount("POST /api/v1/local/profiles/cacheSync/upload/finish"), 1u);

  // The bridge door, as the web application uses it.
  EventStream events(kBridge, standins->CloudURL());
  ASSERT_NE(events.Status().find(" 101 "), std::string::npos) << events.Status();
  Answer signedIn = Bridge("POST", "/fe-bridge/token", json{{"token", mj::kToken}});
  ASSERT_EQ(signedIn.status, 200) << signedIn.body.dump();
  EXPECT_EQ(signedIn.body["has_token"], true);
  Answer bridgeOpen = Bridge("POST", "/fe-bridge/environments/open", json{{"environment_id", id}});
  ASSERT_LT(bridgeOpen.status, 300) << bridgeOpen.body.dump() << box.log();
  auto isStatus = [&](const char* state) {
    return [&, state](const json& e) {
      return e.value("type", "") == "environment_status" &&
             e["data"].value("environment_id", "") == id && e["data"].value("status", "") == state;
    };
  };
  ASSERT_FALSE(events.Next(isStatus("running")).is_null()) << box.log();
  started = EnvironmentLaunches();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_TRUE(HasArg(started[1], "--proxy-server=socks5://127.0.0.1:"));
  EXPECT_EQ(CloudCount("GET /api/v1/profiles/detail"), 1u);
  // The profile came back from object storage unchanged since the upload.
  EXPECT_NE(box.log().find("object=Cache status=304 conditional=true"), std::string::npos);

  ASSERT_LT(Bridge("POST", "/fe-bridge/environments/close", json{{"environment_id", id}}).status,
            300);
  ASSERT_FALSE(events.Next(isStatus("stopped")).is_null()) << box.log();
  EXPECT_TRUE(processGone(started[1]["pid"].get<int>()));
  ASSERT_TRUE(box.WaitForLog(kFinalized, 2)) << box.log();
  EXPECT_EQ(CloudCount("POST /api/v1/profiles/cacheSync/upload/finish"), 1u);

  EXPECT_EQ(Shutdown(), 0);
}

// A shutdown with an environment running closes its browser and uploads its profile
// before the launcher exits 0.
TEST_F(WholeRun, ShutdownClosesARunningEnvironment) {
  ASSERT_TRUE(Start());
  Answer opened = Local("POST", "/profiles/open",
                        json{{"uuid", mj::kEnvironmentID}, {"user_id", std::stoi(mj::kUserID)}});
  ASSERT_EQ(opened.body["code"], 0) << opened.body.dump() << box.log();
  const int pid = opened.body["data"]["pid"].get<int>();

  EXPECT_EQ(Shutdown(), 0) << box.log();
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(CloudCount("POST /api/v1/local/profiles/cacheSync/upload/finish"), 1u) << box.log();
}

// A newer release on the release server: the launcher's own check finds it, downloads and
// verifies it, and the bridge's apply hands it to the staged Updater, after which the
// launcher exits 0 for the Updater to replace it.
TEST_F(WholeRun, AnUpdateIsHandedToTheUpdater) {
  const fs::path record = box.install().parent_path() / "updater-record";
  ASSERT_TRUE(Start({.offer_version = "99.0.0",
                     .updater_path = (fs::path(LUMRIK_BIN_DIR) / "updater_standin").string()},
                    {"LUMRIK_STANDIN_MODE=approve", "LUMRIK_STANDIN_RECORD=" + record.string()}));
  EventStream events(kBridge, standins->CloudURL());
  ASSERT_NE(events.Status().find(" 101 "), std::string::npos) << events.Status();
  // The automatic check at start may have finished before the stream opened.
  auto ready = [](const json& e) {
    return e.value("type", "") == "update_status" && e["data"].value("state", "") == "ready";
  };
  if (Bridge("GET", "/fe-bridge/update/status", std::nullopt).body.value("state", "") != "ready") {
    ASSERT_FALSE(events.Next(ready).is_null()) << box.log();
  }
  Answer status = Bridge("GET", "/fe-bridge/update/status", std::nullopt);
  EXPECT_EQ(status.body["latest_version"], "99.0.0") << status.body.dump();
  const auto asked = standins->ReleaseRequests();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/test/latest.json.sig"), asked.end());

  Answer applied = Bridge("POST", "/fe-bridge/update/apply", json::object());
  ASSERT_EQ(applied.status, 202) << applied.body.dump() << box.log();
  auto ended = launcher->Wait();
  ASSERT_TRUE(ended) << box.log();
  EXPECT_EQ(ended->code, 0) << ended->err;

  // The Updater got the task: the staged version, this install, and a restart after it.
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u) << "the Updater stand-in did not start";
  const int updater = std::stoi(lines.back());
  ::kill(updater, SIGKILL);  // it would wait for the launcher to go, then idle
  auto has = [&](const std::string& a, const std::string& b) {
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
      if (lines[i] == a && lines[i + 1] == b) return true;
    return false;
  };
  EXPECT_TRUE(has("--target-version", "99.0.0"));
  EXPECT_TRUE(has("--install-dir", box.install().string()));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "--restart=true"), lines.end());
}

}  // namespace
}  // namespace lumrik::launcher
