#include "launcher/internal/frontendbridge/websocket.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "base/asio.hpp"
#include "base/http_server.hpp"
#include "launcher/internal/frontendbridge/frontendbridge.hpp"
#include "launcher/internal/frontendbridge/runtime.hpp"
#include "launcher/internal/frontendbridge/scriptedupdates_test.hpp"

namespace lumrik::frontendbridge {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using base::json::Json;

// Boost.Beast's client, masking its frames as browsers do.
class wsClient {
 public:
  explicit wsClient(std::uint16_t port) : ws_(ioc_) {
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    // A client that hears nothing within the limit fails the test instead of hanging it.
    timeval limit{20, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/fe-bridge/ws");
  }
  // The next message as JSON, or null once the connection has ended.
  Json Read() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return nullptr;
    return *base::json::Parse(boost::beast::buffers_to_string(buffer.data()));
  }
  websocket::stream<tcp::socket>& ws() { return ws_; }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

using testsupport::ScriptedUpdates;

class BridgeEventsTest : public ::testing::Test {
 protected:
  void Start(std::shared_ptr<UpdateManager> updates) {
    Options o;
    o.Updates = std::move(updates);
    bridge_ = NewServer(appconfig::Config{}, o);
    auto listener = base::TcpListener::Listen("127.0.0.1", "0");
    ASSERT_TRUE(listener);
    port_ = (*listener)->Port();
    server_ = std::make_unique<base::HttpServer>(bridge_->Handler());
    server_->Serve(std::move(*listener));
  }
  const RuntimeConfig& rt() const { return RuntimeOf(*bridge_); }

  static environment::Status status(std::string id) {
    environment::Status s;
    s.EnvironmentID = std::move(id);
    s.State = "starting";
    s.UserDataDir = "/data/" + s.EnvironmentID;
    return s;
  }

  std::shared_ptr<Server> bridge_;
  std::unique_ptr<base::HttpServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(BridgeEventsTest, SnapshotOnConnectThenEveryChange) {
  auto updates = std::make_shared<ScriptedUpdates>();
  updates->status.state = "checking";
  updates->status.revision = 3;
  Start(updates);
  ASSERT_TRUE(rt().environments->BeginStart(status("e1")));

  wsClient client(port_);
  Json first = client.Read();
  EXPECT_EQ(first["type"], "environment_snapshot");
  ASSERT_EQ(first["data"].size(), 1u);
  EXPECT_EQ(first["data"][0]["environment_id"], "e1");
  Json second = client.Read();
  EXPECT_EQ(second["type"], "update_snapshot");
  EXPECT_EQ(second["data"]["revision"], 3);

  ASSERT_TRUE(rt().environments->BeginStart(status("e2")));
  autoupdate::Status next = updates->status;
  next.state = "idle";
  next.revision = 4;
  updates->observer(next);

  Json change = client.Read();
  EXPECT_EQ(base::json::Encode(change),
            "{\"type\":\"environment_status\",\"data\":{\"environment_id\":\"e2\",\"status\":"
            "\"starting\",\"user_data_dir\":\"/data/e2\"}}");
  Json update = client.Read();
  EXPECT_EQ(update["type"], "update_status");
  EXPECT_EQ(update["data"]["revision"], 4);
}

TEST_F(BridgeEventsTest, WithoutAManagerOnlyTheEnvironmentsAreShown) {
  Start(nullptr);
  wsClient client(port_);
  EXPECT_EQ(base::json::Encode(client.Read()), "{\"type\":\"environment_snapshot\",\"data\":[]}");
  ASSERT_TRUE(rt().environments->BeginStart(status("e1")));
  EXPECT_EQ(client.Read()["type"], "environment_status");
}

TEST_F(BridgeEventsTest, AClientThatClosesIsRemoved) {
  Start(nullptr);
  wsClient leaving(port_), staying(port_);
  ASSERT_EQ(leaving.Read()["type"], "environment_snapshot");
  ASSERT_EQ(staying.Read()["type"], "environment_snapshot");
  EXPECT_EQ(rt().wsHub->Clients(), 2u);

  // Beast's close waits for the bridge's answering close frame.
  leaving.ws().close(websocket::close_code::normal);

  ASSERT_TRUE(rt().environments->BeginStart(status("e1")));
  EXPECT_EQ(staying.Read()["type"], "environment_status");
  EXPECT_EQ(rt().wsHub->Clients(), 1u);
}

// The hub over sockets that only record what they were given.
class recordingSocket final : public base::WebSocket {
 public:
  bool Send(std::shared_ptr<const std::string> message) override {
    if (closed) return false;
    sent.push_back(*message);
    return true;
  }
  void Close(std::uint16_t) override { closed = true; }
  const base::Signal& Done() const override { return done_; }
  const base::HttpRequest& Request() const override { return request_; }
  std::vector<std::string> sent;
  bool closed = false;

 private:
  base::Signal done_;
  base::HttpRequest request_;
};

std::string typeOf(const std::string& message) {
  return (*base::json::Parse(message))["type"].get<std::string>();
}

TEST(WebSocketHubTest, ChangesBetweenRegistrationAndSnapshotFollowTheSnapshot) {
  auto hub = NewWebSocketHub();
  auto ws = std::make_shared<recordingSocket>();
  hub->AddHeld(ws);
  PublishWebSocketEvent(*hub, "environment_status", Json::object({{"n", 1}}));
  EXPECT_TRUE(ws->sent.empty()) << "nothing overtakes the snapshot";
  hub->Open(*ws, {*EncodeWebSocketEvent("environment_snapshot", Json::array())});
  PublishWebSocketEvent(*hub, "environment_status", Json::object({{"n", 2}}));
  ASSERT_EQ(ws->sent.size(), 3u);
  EXPECT_EQ(typeOf(ws->sent[0]), "environment_snapshot");
  EXPECT_EQ(ws->sent[1], "{\"type\":\"environment_status\",\"data\":{\"n\":1}}");
  EXPECT_EQ(ws->sent[2], "{\"type\":\"environment_status\",\"data\":{\"n\":2}}");

  hub->Remove(*ws);
  PublishWebSocketEvent(*hub, "environment_status", Json::object());
  EXPECT_EQ(ws->sent.size(), 3u);
  hub->Remove(*ws);  // twice is harmless
}

TEST(WebSocketHubTest, AClientThatFallsBehindBeforeItsSnapshotIsDropped) {
  auto hub = NewWebSocketHub();
  auto slow = std::make_shared<recordingSocket>(), other = std::make_shared<recordingSocket>();
  hub->AddHeld(slow);
  hub->AddHeld(other);
  hub->Open(*other, {});
  // Room is kept for the two snapshot messages.
  for (std::size_t i = 0; i + 2 < kWebSocketQueueLimit; ++i)
    PublishWebSocketEvent(*hub, "environment_status", Json::object());
  EXPECT_FALSE(slow->closed);
  PublishWebSocketEvent(*hub, "environment_status", Json::object());
  EXPECT_TRUE(slow->closed);
  EXPECT_EQ(hub->Clients(), 1u);
  EXPECT_EQ(other->sent.size(), kWebSocketQueueLimit - 1) << "the others get every event";
}

}  // namespace
}  // namespace lumrik::frontendbridge
