// The HTTP request head as today's loopback server reads it: the input goes to a real
// server on loopback as one connection's bytes (pipelined requests included).
//  - The server answers or closes; it never hangs on what a client sends.
//  - Each request the handler sees is consistent: path and query split the target,
//    version 1.0 or 1.1, a header lookup finds the first header of that name.
//  - Every handled request gets exactly one answer, in order, and a refusal (400, 431)
//    is the last thing written.
#include <mutex>
#include <vector>

#include "base/http_server.hpp"
#include "base/text.hpp"
#include "fuzz_loopback.hpp"

namespace base = lumrik::base;
using lumrik::fuzz::AsText;

namespace {

struct Server {
  std::mutex mu;
  int handled = 0;
  std::unique_ptr<base::HttpServer> server;
  std::uint16_t port = 0;

  Server() {
    base::HttpServerOptions options;
    options.max_header_bytes = 4096;  // small enough for the fuzzer to reach
    options.max_body_bytes = 4096;
    server = std::make_unique<base::HttpServer>(
        [this](const base::HttpRequest& req, base::HttpResponseWriter& w) { Handle(req, w); },
        options);
    auto listener = base::TcpListener::Listen("127.0.0.1", "0");
    FUZZ_CHECK(listener.has_value(), listener.error().Text());
    port = (*listener)->Port();
    server->Serve(std::move(*listener));
  }

  void Handle(const base::HttpRequest& req, base::HttpResponseWriter& w) {
    FUZZ_CHECK(!req.method.empty(), req.target);
    FUZZ_CHECK(req.version == 10 || req.version == 11, req.target);
    const auto q = req.target.find('?');
    FUZZ_CHECK(req.path == req.target.substr(0, q), req.target);
    FUZZ_CHECK(req.query == (q == std::string::npos ? "" : req.target.substr(q + 1)), req.target);
    for (const auto& h : req.headers) {
      FUZZ_CHECK(h.value.find_first_of("\r\n") == std::string::npos, h.value);
      const auto found = req.Header(base::text::ToUpperASCII(h.name));
      FUZZ_CHECK(found.has_value(), h.name);
      for (const auto& first : req.headers) {
        if (!base::text::EqualFoldASCII(first.name, h.name)) continue;
        FUZZ_CHECK(*found == first.value, h.name);
        break;
      }
    }
    int seq;
    {
      std::lock_guard lock(mu);
      seq = ++handled;
    }
    w.SetHeader("X-Fuzz-Seq", std::to_string(seq));
    w.Write("ok");
  }
};

// The sequence numbers of the answers, in the order written.
std::vector<int> Sequence(const std::string& answer) {
  std::vector<int> out;
  static constexpr std::string_view kKey = "\r\nX-Fuzz-Seq: ";
  for (auto at = answer.find(kKey); at != std::string::npos; at = answer.find(kKey, at + 1))
    out.push_back(std::atoi(answer.c_str() + at + kKey.size()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  int before;
  {
    std::lock_guard lock(server.mu);
    before = server.handled;
  }
  const auto got = lumrik::fuzz::Exchange(server.port, AsText(data, size));
  int handled;
  {
    std::lock_guard lock(server.mu);
    handled = server.handled - before;
  }
  if (got.reset) return 0;  // an answer cut short by the reset proves nothing
  const auto seq = Sequence(got.answer);
  FUZZ_CHECK(static_cast<int>(seq.size()) == handled, got.answer);
  for (std::size_t i = 0; i < seq.size(); ++i)
    FUZZ_CHECK(seq[i] == before + static_cast<int>(i) + 1, got.answer);
  for (std::string_view refusal : {"HTTP/1.1 400 Bad Request\r\n", "HTTP/1.1 431 "}) {
    const auto at = got.answer.find(refusal);
    if (at == std::string::npos) continue;
    FUZZ_CHECK(got.answer.find("HTTP/1.", at + 1) == std::string::npos, got.answer);
    FUZZ_CHECK(got.answer.find("\r\nX-Fuzz-Seq: ", at) == std::string::npos, got.answer);
  }
  return 0;
}
