// WebSocket frames as the loopback server reads them: an upgrade request, then the input as
// the client's frame bytes on the same connection, answered by an echo handler.
//  - The server answers or closes; it never hangs on what a client sends.
//  - What it writes after the handshake is a run of well-formed server frames (unmasked,
//    final, text, pong or close); a close frame is the last of them.
//  - Its echoes and pongs are, in order, a prefix of what the client's frames call for
//    as read by RFC 6455: no unmasked frame counts, no message past the cap is taken, a
//    close is echoed with its code, and once the client's close is read (and no queue
//    overflowed) that echo goes out.
#include <cstring>
#include <vector>

#include "base/http_server.hpp"
#include "fuzz_loopback.hpp"

namespace base = lumrik::base;
using lumrik::fuzz::AsText;

namespace {

constexpr std::size_t kMaxMessage = 300;  // small enough for the fuzzer to reach
constexpr std::size_t kQueue = 16;        // messages queued per client before it is dropped

constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

struct Server {
  std::unique_ptr<base::HttpServer> server;
  std::uint16_t port = 0;

  Server() {
    base::HttpServerOptions options;
    options.websocket_max_message = kMaxMessage;
    options.websocket_queue = kQueue;
    // Inline: the upgrade needs no worker thread, and each input saves the two hops there
    // and back.
    base::Router router;
    router.Handle("GET", "/ws",
                  [](const base::HttpRequest& req, base::HttpResponseWriter& w) {
                    FUZZ_CHECK(base::IsWebSocketUpgrade(req), req.target);
                    auto accepted = w.AcceptWebSocket({
                        .on_message =
                            [](base::WebSocket& ws, std::string_view message) {
                              FUZZ_CHECK(message.size() <= kMaxMessage, message);
                              ws.Send(std::string(message));
                            },
                    });
                    FUZZ_CHECK(accepted.has_value(), accepted.error().Text());
                  },
                  {.inline_handler = true});
    server = std::make_unique<base::HttpServer>(std::move(router), options);
    auto listener = base::TcpListener::Listen("127.0.0.1", "0");
    FUZZ_CHECK(listener.has_value(), listener.error().Text());
    port = (*listener)->Port();
    server->Serve(std::move(*listener));
  }
};

struct Frame {
  std::uint8_t first = 0;  // FIN, RSV and opcode
  std::string payload;
};

// What a conforming server makes of the client's bytes: the messages to echo, the pongs
// to send and the close code to echo, up to the first frame that ends the connection.
struct Expected {
  std::vector<std::string> messages;
  std::vector<std::string> pongs;
  std::optional<std::string> close;
};

Expected Model(std::string_view in) {
  Expected out;
  std::string message;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  while (in.size() >= 2) {
    if (!(byte(1) & 0x80)) break;  // unmasked
    std::uint64_t size = byte(1) & 0x7f;
    std::size_t header = 2;
    if (size >= 126) {
      const std::size_t extra = size == 126 ? 2 : 8;
      if (in.size() < 2 + extra) break;
      size = 0;
      for (std::size_t i = 0; i < extra; ++i) size = size << 8 | byte(2 + i);
      header += extra;
    }
    if (size > kMaxMessage || in.size() < header + 4 + size) break;
    std::string payload(in.substr(header + 4, size));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= in[header + i % 4];
    const std::uint8_t first = byte(0);
    in.remove_prefix(header + 4 + size);
    const std::uint8_t opcode = first & 0x0f;
    if (opcode == 0x8) {
      out.close = payload.substr(0, 2);
      break;
    }
    if (opcode == 0x9) out.pongs.push_back(std::move(payload));
    if (opcode <= 0x2) {
      if (message.size() + payload.size() > kMaxMessage) break;
      message += payload;
      if (first & 0x80) out.messages.push_back(std::exchange(message, {}));
    }
  }
  return out;
}

// The server's frames; false when the bytes end inside one.
bool ServerFrames(std::string_view in, std::vector<Frame>& out) {
  while (!in.empty()) {
    if (in.size() < 2) return false;
    const auto b1 = static_cast<unsigned char>(in[1]);
    FUZZ_CHECK(!(b1 & 0x80), "a masked server frame");
    std::uint64_t size = b1 & 0x7f;
    std::size_t header = 2;
    if (size >= 126) {
      const std::size_t extra = size == 126 ? 2 : 8;
      if (in.size() < 2 + extra) return false;
      size = 0;
      for (std::size_t i = 0; i < extra; ++i)
        size = size << 8 | static_cast<unsigned char>(in[2 + i]);
      FUZZ_CHECK(size >= (extra == 2 ? 126u : 65536u), "a length not in its shortest form");
      header += extra;
    }
    if (in.size() < header + size) return false;
    out.push_back({static_cast<std::uint8_t>(in[0]), std::string(in.substr(header, size))});
    in.remove_prefix(header + size);
  }
  return true;
}

void CheckPrefix(const std::vector<std::string>& got, const std::vector<std::string>& want,
                 const char* what) {
  FUZZ_CHECK(got.size() <= want.size(), what);
  for (std::size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(got[i] == want[i], got[i]);
}

}  // namespace

// OpenSSL keeps state for the server's I/O thread, which lives until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  const std::string_view frames = AsText(data, size);
  const auto got = lumrik::fuzz::Exchange(server.port, std::string(kUpgrade) + std::string(frames));
  static constexpr std::string_view kSwitching = "HTTP/1.1 101 Switching Protocols\r\n";
  if (got.answer.empty() && got.reset) return 0;
  FUZZ_CHECK(got.answer.starts_with(kSwitching), got.answer);
  const auto end = got.answer.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string::npos, got.answer);
  FUZZ_CHECK(got.answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n") < end,
             got.answer);

  std::vector<Frame> sent;
  const bool whole = ServerFrames(std::string_view(got.answer).substr(end + 4), sent);
  FUZZ_CHECK(whole || got.reset, got.answer);

  const Expected want = Model(frames);
  std::vector<std::string> echoes, pongs;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Frame& f = sent[i];
    switch (f.first) {
      case 0x81:
        echoes.push_back(f.payload);
        break;
      case 0x8A:
        pongs.push_back(f.payload);
        break;
      case 0x88:
        FUZZ_CHECK(i + 1 == sent.size(), "a frame after the close frame");
        FUZZ_CHECK(want.close.has_value(), "a close frame nobody asked for");
        FUZZ_CHECK(f.payload == *want.close, f.payload);
        break;
      default:
        FUZZ_CHECK(false, "an unexpected server frame");
    }
  }
  // A close read behind fewer messages than the queue holds is always answered.
  if (want.close && want.messages.size() < kQueue && !got.reset)
    FUZZ_CHECK(!sent.empty() && sent.back().first == 0x88, got.answer);
  CheckPrefix(echoes, want.messages, "more echoes than messages");
  CheckPrefix(pongs, want.pongs, "more pongs than pings");
  return 0;
}
