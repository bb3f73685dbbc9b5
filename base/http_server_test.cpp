/*
 * Drives a real HTTP server and TCP listener over loopback sockets and checks what comes back.
 * Most tests start a server on a port the system picks, send hand-written request bytes through a
 * blocking client, then compare status lines, headers, bodies and whether the connection stays
 * open. Handlers run on the server's threads, so tests steer them with signals: one says the
 * handler has started, another lets it finish. Signals, counters and routers' captures are held by
 * reference, so they are declared before the server and outlive it. The last tests cover listener
 * binding and host:port parsing.
 */
#include "base/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"

namespace lumrik::base {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A raw loopback client, so tests see exactly what goes over the wire.
class RawClient {
 public:
  // Connecting blocks and throws boost::system::system_error when refused; the shutdown test uses
  // that throw to see that the port no longer accepts.
  explicit RawClient(std::uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }
  // net::write loops until every byte is out or throws, so a request is not left half sent by a
  // short write.
  void Send(std::string_view bytes) {
    net::write(socket_, net::buffer(bytes.data(), bytes.size()));
  }
  // Reads one response (headers and a Content-Length body).
  std::string ReadResponse() {
    // The answer is parsed and then printed again, so the text is Beast's rendering of it and not
    // the raw bytes. Bytes read past this answer stay in buffer_ for the next call.
    boost::beast::http::response<boost::beast::http::string_body> res;
    boost::beast::http::read(socket_, buffer_, res);
    std::ostringstream out;
    out << res;
    return out.str();
  }
  // The caller brings the parser so it can configure it first, for instance to skip the body of a
  // HEAD answer. release() moves the message out, so each answer needs a fresh parser.
  template <class Parser>
  auto Read(Parser& parser) {
    boost::beast::http::read(socket_, buffer_, parser);
    return parser.release();
  }
  // Goes straight to the socket and ignores buffer_, so bytes returned here are lost to a later
  // Read unless they are given to Feed. A closed connection throws.
  std::string ReadSome() {
    char chunk[4096];
    auto n = socket_.read_some(net::buffer(chunk));
    return std::string(chunk, n);
  }
  // Puts bytes read by hand back in front of what the next Read sees.
  void Feed(std::string_view bytes) {
    // The old content is copied out before consume and prepare, since prepare may reuse or move
    // the storage it sits in. With "ab" fed and "cd" buffered, the next Read sees "abcd".
    std::string rest(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    const std::string all = std::string(bytes) + rest;
    auto dst = buffer_.prepare(all.size());
    std::memcpy(dst.data(), all.data(), all.size());
    buffer_.commit(all.size());
  }
  // Also skips buffer_, so it fits only while no parsed read has left bytes there. It blocks until
  // n bytes have come and throws if the connection ends sooner.
  std::string ReadExactly(std::size_t n) {
    std::string out(n, '\0');
    net::read(socket_, net::buffer(out));
    return out;
  }
  // Reads until the server closes; what arrived before.
  std::string ReadToEnd() {
    // Starts with whatever an earlier parsed read took from the socket beyond its own answer.
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    // With an error code instead of an exception, a normal close and a reset both simply end the
    // loop. A server that keeps the connection open blocks this call, so callers ask for a close
    // or expect one.
    boost::system::error_code ec;
    char chunk[4096];
    for (;;) {
      auto n = socket_.read_some(net::buffer(chunk), ec);
      if (ec) break;
      out.append(chunk, n);
    }
    return out;
  }

 private:
  // Declared before socket_, which is built on it and must be destroyed first. Nothing runs this
  // context: all client calls are synchronous.
  net::io_context ioc_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// The port is kept beside the server because the listener that knew it is moved away.
struct Served {
  std::unique_ptr<HttpServer> server;
  std::uint16_t port = 0;
};

// Port "0" has the system choose a free port, so tests do not collide. The real number is read
// before the listener moves into the server. EXPECT is used because the fatal ASSERT forms work
// only in functions returning void.
Served Serve(Router router, HttpServerOptions options = {}) {
  auto listener = TcpListener::Listen("127.0.0.1", "0");
  EXPECT_TRUE(listener) << listener.error().Text();
  Served s;
  s.port = (*listener)->Port();
  s.server = std::make_unique<HttpServer>(std::move(router), options);
  s.server->Serve(std::move(*listener));
  return s;
}

// With no routes registered, the not-found handler receives every request whatever its method or
// path, so a test can serve one plain function.
Served Serve(HttpHandler handler, HttpServerOptions options = {}) {
  Router router;
  router.NotFound(std::move(handler));
  return Serve(std::move(router), std::move(options));
}

// Blocks until the shutdown completes or the limit passes; in the second case the result carries
// ErrDeadlineExceeded.
Result<> ShutdownWithin(HttpServer& server, Clock::duration limit) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  return server.Shutdown(ctx);
}

TEST(HttpServer, RequestReachesHandlerAndAnswerComesBackOnAKeptConnection) {
  std::atomic<int> calls{0};
  auto s = Serve([&](const HttpRequest& req, HttpResponseWriter& w) {
    ++calls;
    w.SetHeader("X-Echo-Method", req.method);
    w.SetHeader("X-Echo-Path", req.path);
    w.SetHeader("X-Echo-Query", req.query);
    w.SetHeader("X-Echo-Header", std::string(req.Header("x-custom").value_or("-")));
    w.SetStatus(req.path == "/missing" ? 404 : 201);
    w.Write(req.body);
    // The two writes are joined into one answer: 5 bytes of "hello" plus 1 give the Content-Length
    // of 6 checked below.
    w.Write("!");
  });
  RawClient client(s.port);
  client.Send(
      "POST /a/b?x=1&y=2 HTTP/1.1\r\nHost: h\r\nX-Custom: v1\r\nContent-Length: 5\r\n\r\nhello");
  std::string first = client.ReadResponse();
  EXPECT_NE(first.find("HTTP/1.1 201"), std::string::npos) << first;
  EXPECT_NE(first.find("X-Echo-Method: POST"), std::string::npos);
  EXPECT_NE(first.find("X-Echo-Path: /a/b"), std::string::npos);
  EXPECT_NE(first.find("X-Echo-Query: x=1&y=2"), std::string::npos);
  EXPECT_NE(first.find("X-Echo-Header: v1"), std::string::npos);
  EXPECT_NE(first.find("Content-Length: 6"), std::string::npos);
  EXPECT_NE(first.find("hello!"), std::string::npos);

  // Sent on the same socket, so an answer here proves that the first exchange left the connection
  // usable.
  client.Send("GET /missing HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string second = client.ReadResponse();
  EXPECT_NE(second.find("HTTP/1.1 404"), std::string::npos) << second;
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(ShutdownWithin(*s.server, 3s));
}

// Answers sent whole are written byte for byte as Beast's serializer writes the same
// response: status line and reason, the handler's headers in order, the default
// Content-Type, Connection for the version and Content-Length.
TEST(HttpServer, WholeAnswersAreWrittenAsBeastWritesThem) {
  namespace bhttp = boost::beast::http;
  // One request with the answer the handler gives. keep_alive is the expected fate of the
  // connection, and head_only means the body is counted but not sent.
  struct Case {
    std::string name;
    std::string request;  // up to the blank line
    int status;
    std::vector<HttpHeader> headers;
    std::string body;
    unsigned version = 11;
    bool keep_alive = true;
    bool head_only = false;
  };
  const std::vector<Case> cases = {
      {"json",
       "GET / HTTP/1.1\r\nHost: h\r\n",
       200,
       {{"Content-Type", "application/json"}, {"X-Trace", "a b"}},
       "{\"ok\":true}"},
      {"default type", "GET / HTTP/1.1\r\nHost: h\r\n", 404, {}, "404 page not found\n"},
      {"no body", "GET / HTTP/1.1\r\nHost: h\r\n", 204, {{"Allow", "GET, POST"}}, ""},
      {"unknown status", "GET / HTTP/1.1\r\nHost: h\r\n", 599, {}, "x"},
      {"client closes",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n",
       200,
       {},
       "b",
       11,
       false},
      {"HTTP/1.0 kept", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n", 200, {}, "b", 10, true},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n", 200, {}, "b", 10, false},
      {"head", "HEAD / HTTP/1.1\r\nHost: h\r\n", 200, {}, "not sent", 11, true, true},
      {"handler closes",
       "GET / HTTP/1.1\r\nHost: h\r\n",
       200,
       {{"Connection", "close"}},
       "b",
       11,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures the current case by reference; the server is local to this iteration and is gone
    // before the next case begins.
    auto s = Serve([&](const HttpRequest&, HttpResponseWriter& w) {
      for (const auto& h : c.headers) w.AddHeader(h.name, h.value);
      w.SetStatus(c.status);
      w.Write(c.body);
    });
    bhttp::response<bhttp::string_body> res;
    res.result(static_cast<unsigned>(c.status));
    res.version(c.version);
    // insert appends without replacing, which keeps the order and any repeats, as AddHeader is
    // expected to do.
    for (const auto& h : c.headers) res.insert(h.name, h.value);
    // The default type is expected only with a body, so the 204 case must come without a
    // Content-Type.
    if (!c.body.empty() && !res.count(bhttp::field::content_type))
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    // Must follow version(), since the header depends on it: 1.1 adds "Connection: close" only
    // when closing, while 1.0 adds "Connection: keep-alive" only when staying open.
    res.keep_alive(c.keep_alive);
    // Set from the case's body even for HEAD: "not sent" yields Content-Length: 8 although no body
    // follows.
    res.content_length(c.body.size());
    if (!c.head_only) res.body() = c.body;
    std::ostringstream oracle;
    if (c.head_only)
      oracle << res.base();
    else
      oracle << res;
    const std::string expected = oracle.str();

    RawClient client(s.port);
    // A second request after the first, so the first answer's end shows where a kept
    // connection goes on.
    client.Send(c.request + "\r\nGET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const std::string all = client.ReadToEnd();
    EXPECT_EQ(all.substr(0, expected.size()), expected);
    // On a kept connection the very next bytes must be a new status line, so a stray body after a
    // HEAD answer would show. On a closed one the pipelined second request must get nothing.
    if (c.keep_alive)
      EXPECT_TRUE(all.substr(expected.size()).starts_with("HTTP/1.1 ")) << all;
    else
      EXPECT_EQ(all.size(), expected.size()) << all;
  }
}

TEST(HttpServer, ExpectContinueGetsItsInterimAnswer) {
  auto s = Serve([](const HttpRequest& req, HttpResponseWriter& w) { w.Write(req.body); });
  RawClient client(s.port);
  // The interim answer is 25 bytes: 21 for the status line and two CRLF pairs. Reading exactly
  // that many leaves the final answer on the socket, and "Connection: close" lets ReadToEnd
  // return.
  client.Send(
      "PUT /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n"
      "Connection: close\r\n\r\n");
  // The body follows only after the interim answer, as curl does.
  EXPECT_EQ(client.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("abc");
  std::string all = client.ReadToEnd();
  EXPECT_NE(all.find("HTTP/1.1 200"), std::string::npos) << all;
  EXPECT_NE(all.find("\r\n\r\nabc"), std::string::npos) << all;
}

TEST(HttpServer, ALongRequestHoldsUpNoOtherConnection) {
  Signal release;
  Signal slow_started;
  auto s = Serve([&](const HttpRequest& req, HttpResponseWriter& w) {
    if (req.path == "/slow") {
      slow_started.Set();
      release.Wait();
    }
    w.Write(req.path);
  });
  std::thread slow([&] {
    RawClient client(s.port);
    client.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(client.ReadResponse().find("/slow"), std::string::npos);
  });
  // Without this wait the fast request could be answered before the slow one even began, and the
  // test would prove nothing.
  slow_started.Wait();
  RawClient fast(s.port);
  fast.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(fast.ReadResponse().find("/fast"), std::string::npos);
  // Released only after the fast answer is in, so that answer came while the slow handler was
  // still blocked. The join would hang without it.
  release.Set();
  slow.join();
}

TEST(HttpServer, HeadersNotCompleteWithinTheLimitCloseTheConnection) {
  std::atomic<int> calls{0};
  auto s = Serve([&](const HttpRequest&, HttpResponseWriter&) { ++calls; },
                 HttpServerOptions{.read_header_timeout = 200ms});
  // An empty read means the server closed without sending any answer, not even an error status.
  RawClient partial(s.port);
  partial.Send("GET / HTTP/1.1\r\nHost: h\r\n");  // no blank line: headers never end
  EXPECT_EQ(partial.ReadToEnd(), "");
  // Shows that the limit runs without a first byte, so a connection that stays silent is also
  // ended.
  RawClient silent(s.port);  // never sends a byte
  EXPECT_EQ(silent.ReadToEnd(), "");
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServer, ShutdownClosesIdleConnectionsAndWaitsForRunningRequests) {
  Signal release;
  Signal started;
  auto s = Serve([&](const HttpRequest& req, HttpResponseWriter& w) {
    if (req.path == "/slow") {
      started.Set();
      release.Wait();
    }
    w.Write("done");
  });
  RawClient idle(s.port);
  idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  idle.ReadResponse();  // now idle on a kept connection

  // Written by the client thread and read only after its join, so it needs no lock; result below
  // follows the same rule.
  std::string slow_answer;
  std::thread slow([&] {
    RawClient client(s.port);
    // The request does not ask for a close, so ReadToEnd returns only because the shutting-down
    // server ends the connection after the answer, which announces it with "Connection: close".
    client.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    slow_answer = client.ReadToEnd();
  });
  started.Wait();

  Result<> result = Ok();
  // Needs a thread of its own: Shutdown blocks until the slow request ends, and that request is
  // released further down.
  std::thread shutter([&] { result = ShutdownWithin(*s.server, 30s); });
  s.server->Done().Wait();  // accepting stops at once
  EXPECT_FALSE(s.server->Err());
  EXPECT_EQ(idle.ReadToEnd(), "");  // the idle connection was closed
  EXPECT_THROW(RawClient{s.port}, boost::system::system_error);
  // Comes after the checks above, so they all hold while a request is still running.
  release.Set();
  shutter.join();
  slow.join();
  EXPECT_TRUE(result);
  EXPECT_NE(slow_answer.find("Connection: close"), std::string::npos) << slow_answer;
  EXPECT_NE(slow_answer.find("done"), std::string::npos);
}

TEST(HttpServer, ShutdownGivesUpOnARequestThatDoesNotFinishAndCancelsIt) {
  Signal started;
  std::atomic<bool> cancelled{false};
  auto s = Serve([&](const HttpRequest& req, HttpResponseWriter&) {
    started.Set();
    req.ctx.Done().Wait();
    cancelled = true;
  });
  std::thread stuck([&] {
    RawClient client(s.port);
    client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // Keeps the client connected: if it left, that alone would end the request's context and hide
    // whether the shutdown cancelled it.
    client.ReadToEnd();
  });
  started.Wait();
  // The handler waits for its context, so these 100ms must run out and Shutdown reports the
  // deadline.
  auto result = ShutdownWithin(*s.server, 100ms);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrDeadlineExceeded));
  s.server.reset();  // joins the handler, which the cancellation ended
  EXPECT_TRUE(cancelled);
  // Joined after the server is destroyed, because the client reads until its connection closes.
  stuck.join();
}

TEST(HttpServer, ARequestContextEndsWhenTheClientGoesAway) {
  Signal started, ended;
  auto s = Serve([&](const HttpRequest& req, HttpResponseWriter&) {
    started.Set();
    // The bounded wait lets a failing test end instead of leaving the handler blocked while the
    // server is destroyed.
    if (req.ctx.Done().WaitFor(30s)) ended.Set();
  });
  {
    RawClient client(s.port);
    client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // The client may leave only once the handler runs; the end of this block then closes its
    // socket.
    started.Wait();
  }
  EXPECT_TRUE(ended.WaitFor(30s));
}

TEST(Router, RoutesByMethodAndPath) {
  Router router;
  // Builds a handler that answers with its own tag and the id from the path, so the body tells
  // which route ran. Routes without an id give an empty value, hence "get:".
  auto echo = [](std::string tag) {
    return [tag](const HttpRequest& req, HttpResponseWriter& w) {
      w.Write(tag + ":" + std::string(req.PathValue("id")));
    };
  };
  router.Handle("GET", "/health", echo("get"), {.inline_handler = true})
      .Handle("POST", "/health", echo("post"))
      .Handle("PUT", "/items/{id}/cookies", echo("put"))
      .Handle("GET", "/items/{id}/cookies", echo("get"))
      .Handle("DELETE", "/items/{id}/cookies", echo("delete"))
      .NotFound([](const HttpRequest&, HttpResponseWriter& w) {
        WritePlainError(w, 404, "local api route not found");
      });
  auto s = Serve(std::move(router));
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view body, allow;
  };
  // A GET route does not cover HEAD, which gets 405. Allow lists the methods alphabetically, not
  // in the order of registration: PUT, GET, DELETE become "DELETE, GET, PUT". An empty segment
  // does not match {id}, and a trailing slash makes another path.
  const Case cases[] = {
      {"GET", "/health?x=1", 200, "get:", ""},
      {"POST", "/health", 200, "post:", ""},
      {"HEAD", "/health", 405, "", "GET, POST"},
      {"PATCH", "/health", 405, "405 method not allowed\n", "GET, POST"},
      {"GET", "/items/7/cookies", 200, "get:7", ""},
      {"POST", "/items/7/cookies", 405, "405 method not allowed\n", "DELETE, GET, PUT"},
      {"GET", "/items//cookies", 404, "local api route not found\n", ""},
      {"GET", "/health/", 404, "local api route not found\n", ""},
      {"GET", "/items/7", 404, "local api route not found\n", ""},
  };
  // One connection serves all cases, so the 404 and 405 answers must leave it open as well.
  RawClient client(s.port);
  for (const auto& c : cases) {
    client.Send(fmt::format("{} {} HTTP/1.1\r\nHost: h\r\n\r\n", c.method, c.target));
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    // A HEAD answer may state a length without sending a body; unless told so, the parser would
    // wait for bytes that do not come.
    parser.skip(c.method == "HEAD");
    auto res = client.Read(parser);
    EXPECT_EQ(res.result_int(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body(), c.body) << c.method << " " << c.target;
    EXPECT_EQ(std::string(res[http::field::allow]), c.allow) << c.method << " " << c.target;
  }
}

TEST(HttpServer, BodiesBeyondTheRouteCapAreRefused) {
  Router router;
  router.Handle("POST", "/small",
                [](const HttpRequest& req, HttpResponseWriter& w) { w.Write(req.body); },
                {.max_body_bytes = 4});
  auto s = Serve(std::move(router));
  struct Case {
    std::string_view request;
    std::string_view status_line;
  };
  // Exactly 4 bytes pass and a declared length of 5 is refused. The chunked body declares no
  // total, so it is refused by count: 3 + 3 = 6. The refused requests do not ask for a close, so
  // ReadToEnd also shows that the server closes after 413.
  const Case cases[] = {
      {"POST /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 200"},
      {"POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcde", "HTTP/1.1 413"},
      {"POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    RawClient client(s.port);
    client.Send(c.request);
    EXPECT_TRUE(client.ReadToEnd().starts_with(c.status_line)) << c.request;
  }
}

TEST(HttpServer, StreamedBodiesInAndOutWithCurl) {
#ifdef _WIN32
  GTEST_SKIP() << "curl is driven through a POSIX shell pipeline";
#endif
  Router router;
  Signal first_part_seen;
  router.Handle("POST", "/upload",
                [&](const HttpRequest& req, HttpResponseWriter& w) {
                  std::size_t total = 0, reads = 0;
                  // Kept smaller than the body on purpose: 60 bytes need at least nine reads of 7,
                  // which is why the answer must say "many".
                  char chunk[7];
                  for (;;) {
                    // Gives the number of bytes read, 0 at the end of the body, or an error once
                    // the body exceeds the route's cap. The status can still become 413 because
                    // nothing has been flushed.
                    auto n = req.ReadBody(chunk);
                    if (!n) {
                      w.SetStatus(413);
                      w.Write(n.error().Text());
                      return;
                    }
                    if (*n == 0) break;
                    total += *n;
                    ++reads;
                  }
                  w.Write(fmt::format("total={} pieces={}\n", total, reads > 1 ? "many" : "one"));
                  // Flushing sends the headers before the total length is known, so the answer has
                  // to be chunked.
                  ASSERT_TRUE(w.Flush());
                  w.Write("after flush\n");
                },
                {.max_body_bytes = 100, .stream_body = true});
  auto s = Serve(std::move(router));
  const std::string url = fmt::format("http://127.0.0.1:{}/upload", s.port);
  // The data sits inside single quotes in a shell command, so it must not contain any itself. The
  // explicit header makes curl send chunks, and -i puts the answer's headers into the output.
  auto curl = [&](std::string_view data) {
    std::string cmd = fmt::format(
        "printf '%s' '{}' | curl -sS -i --data-binary @- -H 'Transfer-Encoding: chunked' {}", data,
        url);
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  };
  std::string ok = curl(std::string(60, 'x'));
  EXPECT_NE(ok.find("Transfer-Encoding: chunked"), std::string::npos) << ok;
  EXPECT_NE(ok.find("total=60 pieces=many\nafter flush\n"), std::string::npos) << ok;
  // One byte over the cap of 100.
  std::string big = curl(std::string(101, 'x'));
  EXPECT_NE(big.find("HTTP/1.1 413"), std::string::npos) << big;
  EXPECT_NE(big.find("http: request body too large"), std::string::npos) << big;
}

TEST(HttpServer, AFlushReachesTheClientBeforeTheHandlerEnds) {
  Signal seen;
  auto s = Serve([&](const HttpRequest&, HttpResponseWriter& w) {
    w.Write("part1");
    ASSERT_TRUE(w.Flush());
    seen.Wait();  // the client has the first part while the handler still runs
    w.Write("part2");
  });
  RawClient client(s.port);
  client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got;
  while (got.find("part1") == std::string::npos) got += client.ReadSome();
  // Set only after "part1" has arrived; a server holding output until the handler returns would
  // leave both sides waiting.
  seen.Set();
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> parser;
  // The hand-read bytes include the status line and headers, so they must go back for the parser
  // to see a whole answer.
  client.Feed(got);
  auto res = client.Read(parser);
  EXPECT_EQ(res.body(), "part1part2");
  EXPECT_TRUE(res.chunked());
}

TEST(HttpServer, AFullWorkerPoolAnswers503AndInlineRoutesStillAnswer) {
  Signal started, release;
  Router router;
  router.Handle("GET", "/slow", [&](const HttpRequest&, HttpResponseWriter&) {
    started.Set();
    release.Wait();
  });
  router.Handle("GET", "/health", [](const HttpRequest&, HttpResponseWriter& w) { w.Write("ok"); },
                {.inline_handler = true});
  // One thread and one pending job, where a running job counts as pending: the first slow request
  // fills the pool and the second would make it 2, so it is refused.
  auto s = Serve(std::move(router), {.workers = std::make_shared<WorkerPool>(1, 1)});
  RawClient slow(s.port);
  slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  // The pool's only place must be taken before the next request is sent, or that one might be
  // accepted instead.
  started.Wait();
  RawClient busy(s.port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(busy.ReadToEnd().starts_with("HTTP/1.1 503"));
  // Inline routes do not go through the worker pool, so this is answered while its only thread is
  // still blocked.
  RawClient health(s.port);
  health.Send("GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(health.ReadResponse().find("ok"), std::string::npos);
  release.Set();
  // The handler wrote nothing and set no status, which yields 200.
  EXPECT_NE(slow.ReadResponse().find("HTTP/1.1 200"), std::string::npos);
}

TEST(TcpListener, APortInUseIsNeverShared) {
  // Another program listening, even with SO_REUSEADDR set on its socket.
  net::io_context ioc;
  tcp::acceptor other(ioc);
  other.open(tcp::v4());
  // Address reuse on the other side must not let a second listener in; the listener has to fail
  // here and yet rebind past TIME_WAIT in the next test.
  other.set_option(tcp::acceptor::reuse_address(true));
  other.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  other.listen();
  const auto port = std::to_string(other.local_endpoint().port());
  auto taken = TcpListener::Listen("127.0.0.1", port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(),
            "listen tcp 127.0.0.1:" + port + ": bind: Address already in use");
  // Also when the other program listens on every address.
  tcp::acceptor wildcard(ioc, tcp::endpoint(tcp::v4(), 0));
  EXPECT_FALSE(TcpListener::Listen("127.0.0.1", std::to_string(wildcard.local_endpoint().port())));
}

TEST(TcpListener, AFixedPortCanBeBoundAgainPastTimeWait) {
  auto first = TcpListener::Listen("127.0.0.1", "0");
  ASSERT_TRUE(first);
  const auto port = (*first)->Port();
  {
    HttpServer server([](const HttpRequest&, HttpResponseWriter& w) { w.Write("x"); });
    server.Serve(std::move(*first));
    RawClient client(port);
    // "Connection: close" makes the server close first, and the side that closes first is the one
    // left in TIME_WAIT.
    client.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    client.ReadToEnd();  // the server closed first: its side is in TIME_WAIT
    // The old listener has to be gone before the port is bound again, or the bind would fail for
    // being in use.
    ASSERT_TRUE(ShutdownWithin(server, 3s));
  }
  auto again = TcpListener::Listen("127.0.0.1", std::to_string(port));
  EXPECT_TRUE(again) << again.error().Text();
}

TEST(TcpListener, AddressesOfBoundListeners) {
  auto v4 = TcpListener::Listen("localhost", "0");
  ASSERT_TRUE(v4);
  EXPECT_EQ((*v4)->IP(), "127.0.0.1");  // a name binds its first IPv4 address
  EXPECT_TRUE((*v4)->IsLoopback());
  EXPECT_GT((*v4)->Port(), 0);
  EXPECT_EQ((*v4)->Address(), "127.0.0.1:" + std::to_string((*v4)->Port()));
  auto v6 = TcpListener::Listen("::1", "0");
  // IPv6 may be absent on the machine, so a failed bind is passed over.
  if (v6) {
    EXPECT_EQ((*v6)->Address(), "[::1]:" + std::to_string((*v6)->Port()));
  }
  // An unknown port name comes back as an error result, not as an exception.
  EXPECT_FALSE(TcpListener::Listen("127.0.0.1", "http-not-a-port"));
}

TEST(SplitHostPort, Cases) {
  struct Case {
    std::string_view in;
    std::string host, port;
    bool ok;
  };
  // The last colon splits host from port, and either part may be empty. An IPv6 address needs both
  // brackets: "::1:80" could be read in two ways and is refused.
  const Case cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", true},
      {"localhost:", "localhost", "", true},
      {"[::1]:18765", "::1", "18765", true},
      {":0", "", "0", true},
      {"127.0.0.1", "", "", false},
      {"::1:80", "", "", false},
      {"[::1:80", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    // Fatal, because the comparisons below dereference the result.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
  // Joining puts the brackets back around a host that contains colons, so the text can be split
  // again.
  EXPECT_EQ(JoinHostPort("::1", "1"), "[::1]:1");
}

}  // namespace
}  // namespace lumrik::base
