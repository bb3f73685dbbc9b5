#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/asio.hpp"
#include "base/event_hub.hpp"
#include "base/http_server.hpp"
#include "base/text.hpp"

namespace lumrik::base {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Boost.Beast's client: a real RFC 6455 peer, masking its frames as browsers do.
class WsClient {
 public:
  explicit WsClient(std::uint16_t port, int receive_buffer = 0) : ws_(ioc_) {
    auto& socket = ws_.next_layer();
    socket.open(tcp::v4());
    if (receive_buffer) socket.set_option(net::socket_base::receive_buffer_size(receive_buffer));
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", "/ws");
  }
  // The next message, or nullopt once the connection has ended.
  std::optional<std::string> Read() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return boost::beast::buffers_to_string(buffer.data());
  }
  void Write(std::string_view text) { ws_.write(net::buffer(text.data(), text.size())); }
  websocket::stream<tcp::socket>& ws() { return ws_; }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

struct Fixture {
  EventHub hub;
  std::mutex mu;
  std::vector<std::string> received;
  Signal closed;
  std::condition_variable opened;
  int opens = 0;                                    // under mu
  std::vector<std::shared_ptr<WebSocket>> sockets;  // under mu, in the order opened
  std::unique_ptr<HttpServer> server;
  std::uint16_t port = 0;

  // A client's handshake can finish before the server has run on_open for it.
  void WaitForOpens(int n) {
    std::unique_lock lock(mu);
    opened.wait(lock, [&] { return opens >= n; });
  }

  // `held`: clients join the hub held and get no snapshot until the test opens them.
  explicit Fixture(HttpServerOptions options = {}, EventHubOptions hub_options = {},
                   bool held = false)
      : hub(hub_options) {
    Router router;
    router.Handle("GET", "/ws", [this, held](const HttpRequest& req, HttpResponseWriter& w) {
      if (!IsWebSocketUpgrade(req)) return WritePlainError(w, 400, "websocket upgrade required");
      ASSERT_TRUE(w.AcceptWebSocket({
          .on_open =
              [this, held](const std::shared_ptr<WebSocket>& ws) {
                if (held) {
                  hub.AddHeld(ws);
                } else {
                  ws->Send("snapshot");
                  hub.Add(ws);
                }
                std::lock_guard lock(mu);
                sockets.push_back(ws);
                ++opens;
                opened.notify_all();
              },
          .on_message =
              [this](WebSocket&, std::string_view m) {
                std::lock_guard lock(mu);
                received.emplace_back(m);
              },
          .on_close = [this](WebSocket&) { closed.Set(); },
      }));
    });
    auto listener = TcpListener::Listen("127.0.0.1", "0");
    port = (*listener)->Port();
    server = std::make_unique<HttpServer>(std::move(router), std::move(options));
    server->Serve(std::move(*listener));
  }
};

// A plain connection for requests and frames written byte for byte.
tcp::socket RawConnection(net::io_context& ioc, std::uint16_t port) {
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  return socket;
}

TEST(WebSocket, HandshakeIsExactAndRefusalsAreHttp) {
  Fixture f;
  net::io_context ioc;
  tcp::socket socket = RawConnection(ioc, f.port);
  // The sample key of RFC 6455 and its accept value; keep-alive listed beside Upgrade.
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  net::write(socket, net::buffer(upgrade));
  const std::string expected =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n\x81\x08snapshot";
  std::string got(expected.size(), '\0');
  net::read(socket, net::buffer(got));
  EXPECT_EQ(got, expected);

  auto [status, body] = [&] {
    tcp::socket plain(ioc);
    plain.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), f.port));
    const std::string wrong_version =
        "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 8\r\n\r\n";
    net::write(plain, net::buffer(wrong_version));
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> res;
    boost::beast::http::read(plain, buffer, res);
    return std::pair{res.result_int(), res.body()};
  }();
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, "websocket upgrade required\n");
}

TEST(WebSocket, FirstMessagesComeFirstThenBroadcastsInOrderAndClientMessagesArrive) {
  Fixture f;
  WsClient a(f.port), b(f.port);
  EXPECT_EQ(a.Read(), "snapshot");
  EXPECT_EQ(b.Read(), "snapshot");
  // Fewer than the queue holds, sent faster than any writer drains them.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(f.hub.Broadcast("event " + std::to_string(i)), 2u);
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(a.Read(), "event " + std::to_string(i));
    EXPECT_EQ(b.Read(), "event " + std::to_string(i));
  }
  const std::string big(70000, 'm');  // the 8-byte length form both ways
  a.Write(big);
  a.Write("small");
  a.ws().close(websocket::close_code::normal);  // returns once the server echoed it
  EXPECT_TRUE(f.closed.WaitFor(30s));
  {
    std::lock_guard lock(f.mu);
    EXPECT_EQ(f.received, (std::vector<std::string>{big, "small"}));
  }
  EXPECT_EQ(f.hub.Broadcast("after"), 1u);  // the closed client has left the hub
  EXPECT_EQ(b.Read(), "after");
}

TEST(WebSocket, HeldClientsGetTheSnapshotThenWhatWasHeldAndAreDroppedWhenTooFarBehind) {
  Fixture f({}, {.queue_limit = 4, .initial_messages = 1}, /*held=*/true);
  WsClient a(f.port);
  f.WaitForOpens(1);
  WsClient slow(f.port);
  f.WaitForOpens(2);
  std::shared_ptr<WebSocket> first;
  {
    std::lock_guard lock(f.mu);
    first = f.sockets[0];
  }
  // Three fit beside the one snapshot message.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.hub.Broadcast("held " + std::to_string(i)), 2u);
  f.hub.Open(*first, {"snapshot"});
  EXPECT_EQ(f.hub.Broadcast("next"), 1u) << "the client still held has no room left";
  EXPECT_EQ(f.hub.Clients(), 1u);
  for (const char* m : {"snapshot", "held 0", "held 1", "held 2", "next"}) EXPECT_EQ(a.Read(), m);
  EXPECT_EQ(slow.Read(), std::nullopt) << "dropped before its snapshot";
  f.hub.Open(*first, {"again"});  // no longer held: nothing is sent twice
  EXPECT_EQ(f.hub.Broadcast("last"), 1u);
  EXPECT_EQ(a.Read(), "last");
}

// A subscriber that is no connection of the server's: the hub hands it messages itself.
class RecordingSocket final : public WebSocket {
 public:
  bool Send(std::shared_ptr<const std::string> message) override {
    got.push_back(*message);
    return true;
  }
  void Close(std::uint16_t) override {}
  const Signal& Done() const override { return done_; }
  const HttpRequest& Request() const override { return request_; }
  std::vector<std::string> got;

 private:
  Signal done_;
  HttpRequest request_;
};

TEST(WebSocket, BroadcastsReachClientsOnEveryIoThreadInOrderWithDirectSends) {
  Fixture f({.runtime = std::make_shared<IoRuntime>(4)});
  auto recorder = std::make_shared<RecordingSocket>();
  f.hub.Add(recorder);
  constexpr int kClients = 9;  // more than one a thread, not the same number on each
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<WsClient>(f.port));
  f.WaitForOpens(kClients);
  std::vector<std::string> expected{"snapshot"}, broadcasts;
  for (int i = 0; i < 10; ++i) {
    broadcasts.push_back("event " + std::to_string(i));
    EXPECT_EQ(f.hub.Broadcast(broadcasts.back()), kClients + 1u);
    expected.push_back(broadcasts.back());
    if (i == 4) {
      // Queued after the broadcast before it, so it must not overtake it.
      std::lock_guard lock(f.mu);
      for (const auto& ws : f.sockets) EXPECT_TRUE(ws->Send("direct"));
      expected.push_back("direct");
    }
  }
  for (int c = 0; c < kClients; ++c)
    for (const auto& m : expected) ASSERT_EQ(clients[c]->Read(), m) << "client " << c;
  EXPECT_EQ(recorder->got, broadcasts);
}

TEST(WebSocket, BroadcastFramesOfEveryLengthForm) {
  Fixture f;
  WsClient client(f.port);
  EXPECT_EQ(client.Read(), "snapshot");
  // The edges of the one-byte, two-byte and eight-byte length forms.
  for (const std::size_t size : {0, 125, 126, 65535, 65536}) {
    const std::string message(size, 'b');
    EXPECT_EQ(f.hub.Broadcast(message), 1u);
    EXPECT_EQ(client.Read(), message) << size;
  }
}

TEST(WebSocket, AClientThatCannotKeepUpIsDroppedAndTheOthersGetEverything) {
  Fixture f;
  WsClient fast(f.port);
  WsClient slow(f.port, 4096);  // never reads: its socket buffers fill, then its queue
  EXPECT_EQ(fast.Read(), "snapshot");
  f.WaitForOpens(2);
  const std::string payload(256 * 1024, 'p');
  int rounds = 0;
  for (; rounds < 500; ++rounds) {
    const auto took = f.hub.Broadcast(std::to_string(rounds) + payload);
    ASSERT_EQ(fast.Read(), std::to_string(rounds) + payload);
    if (took == 1) break;
  }
  ASSERT_LT(rounds, 500) << "the slow client was never dropped";
  EXPECT_TRUE(f.closed.WaitFor(30s));
  EXPECT_EQ(f.hub.Clients(), 1u);
  // What the slow client still reads ends with the connection, not with a gap.
  int last = -1;
  while (auto m = slow.Read())
    if (*m != "snapshot") last = std::stoi(m->substr(0, m->size() - payload.size()));
  EXPECT_LT(last, rounds);
  EXPECT_EQ(f.hub.Broadcast("still"), 1u);
  EXPECT_EQ(fast.Read(), "still");
}

TEST(WebSocket, OversizedClientFramesEndTheConnection) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  for (const Case c : {Case{1000, true}, Case{1001, false}}) {
    Fixture f({.websocket_max_message = 1000});
    WsClient client(f.port);
    EXPECT_EQ(client.Read(), "snapshot");
    client.Write(std::string(c.size, 'x'));
    if (c.kept) {
      EXPECT_EQ(f.hub.Broadcast("next"), 1u);
      EXPECT_EQ(client.Read(), "next") << c.size;
    } else {
      EXPECT_EQ(client.Read(), std::nullopt) << c.size;
      EXPECT_TRUE(f.closed.WaitFor(30s));
    }
  }
}

// One client frame, masked unless told otherwise (payloads under 126 bytes).
std::string ClientFrame(std::uint8_t first, std::string_view payload, bool masked = true) {
  std::string out{static_cast<char>(first),
                  static_cast<char>((masked ? 0x80 : 0) | payload.size())};
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(masked ? payload[i] ^ key[i % 4] : payload[i]);
  return out;
}

TEST(WebSocket, FramesSentWithTheUpgradeCountAndUnmaskedFramesEndTheConnection) {
  struct Case {
    std::string frames;
    std::vector<std::string> received;
  };
  const std::string close = ClientFrame(0x88, std::string("\x03\xe8", 2));
  const Case cases[] = {
      {ClientFrame(0x81, "early") + ClientFrame(0x81, "next") + close, {"early", "next"}},
      {ClientFrame(0x81, "plain", false) + ClientFrame(0x81, "after") + close, {}},
      {ClientFrame(0x01, "fra") + ClientFrame(0x80, "gment", false) + close, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    net::io_context ioc;
    tcp::socket socket = RawConnection(ioc, f.port);
    // Written in one go: the frames reach the server with the request head.
    const std::string out =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
        "13\r\n\r\n" +
        c.frames;
    net::write(socket, net::buffer(out));
    boost::system::error_code ec;
    std::string answer;
    net::read(socket, net::dynamic_buffer(answer), ec);  // until the server ends
    EXPECT_TRUE(f.closed.WaitFor(30s));
    std::lock_guard lock(f.mu);
    EXPECT_EQ(f.received, c.received) << base::text::Quote(c.frames);
  }
}

TEST(WebSocket, ShutdownSaysGoingAway) {
  Fixture f;
  WsClient client(f.port);
  EXPECT_EQ(client.Read(), "snapshot");
  f.hub.Broadcast("last");
  std::thread shutter([&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    EXPECT_TRUE(f.server->Shutdown(ctx));
  });
  EXPECT_EQ(client.Read(), "last");
  EXPECT_EQ(client.Read(), std::nullopt);
  EXPECT_EQ(client.ws().reason().code, websocket::close_code::going_away);
  shutter.join();
  EXPECT_TRUE(f.closed.IsSet());
}

}  // namespace
}  // namespace lumrik::base
