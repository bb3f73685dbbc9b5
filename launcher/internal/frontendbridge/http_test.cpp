// The bridge served on loopback, as curl reaches it.
#include <gtest/gtest.h>

#include "base/http_server.hpp"
#include "base/process.hpp"
#include "launcher/internal/frontendbridge/frontendbridge.hpp"

namespace lumrik::frontendbridge {
namespace {

class BridgeOverHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appconfig::Config cfg;
    cfg.AppURL = "https://app.lumrik.example/";
    bridge_ = NewServer(cfg, {});
    auto listener = base::TcpListener::Listen("127.0.0.1", "0");
    ASSERT_TRUE(listener);
    port_ = std::to_string((*listener)->Port());
    server_ = std::make_unique<base::HttpServer>(bridge_->Handler());
    server_->Serve(std::move(*listener));
  }

  // curl's whole answer: status line, headers and body.
  std::string Curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"-sS", "-i", "--max-time", "20"});
    base::RunOutput out;
    auto ran = base::Run(base::Context::Background(), {.path = "/usr/bin/curl", .args = args}, out);
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().Text());
    EXPECT_TRUE(out.status.Success()) << out.err;
    return out.out;
  }

  std::shared_ptr<Server> bridge_;
  std::unique_ptr<base::HttpServer> server_;
  std::string port_;
};

TEST_F(BridgeOverHTTPTest, HealthAndPreflightOverLoopback) {
  const std::string health = Curl({"http://127.0.0.1:" + port_ + "/fe-bridge/health"});
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  EXPECT_NE(health.find("\"service\":\"lumrik-pwa-launcher\"}\n"), std::string::npos) << health;

  const std::string preflight = Curl({"-X", "OPTIONS", "-H", "Origin: https://app.lumrik.example",
                                      "-H", "Access-Control-Request-Private-Network: true", "-H",
                                      "Access-Control-Request-Method: POST",
                                      "http://localhost:" + port_ + "/fe-bridge/token"});
  EXPECT_TRUE(preflight.starts_with("HTTP/1.1 204")) << preflight;
  EXPECT_NE(preflight.find("Access-Control-Allow-Origin: https://app.lumrik.example\r\n"),
            std::string::npos)
      << preflight;
  EXPECT_NE(preflight.find("Access-Control-Allow-Private-Network: true\r\n"), std::string::npos)
      << preflight;
}

// A page whose own name now resolves to 127.0.0.1 (DNS rebinding) reaches the port but
// names itself in Host.
TEST_F(BridgeOverHTTPTest, ARenamedLoopbackIsRefused) {
  const std::string answer =
      Curl({"--resolve", "rebound.example:" + port_ + ":127.0.0.1",
            "http://rebound.example:" + port_ + "/fe-bridge/environments/status"});
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("\"code\":10003,\"message\":\"host not allowed\""), std::string::npos)
      << answer;
  EXPECT_EQ(answer.find("[]"), std::string::npos) << answer;
}

}  // namespace
}  // namespace lumrik::frontendbridge
