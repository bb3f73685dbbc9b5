// HTTP client over libcurl. A Client is a small value holding its options (copy it to
// derive a client with another time limit); each Do() is one exchange, following
// redirects as the client's policy says.
//
// Rules every request gets:
//  - the caller's Context bounds it (cancel and deadline end it at once), and so does
//    the client's own total limit (connecting, redirects and reading the body);
//  - TLS 1.2 or later, certificates verified; only http and https;
//  - the standard proxy variables (HTTPS_PROXY, HTTP_PROXY, NO_PROXY and their lower
//    case forms), never for localhost or loopback addresses;
//  - header names and values holding CR, LF or NUL are refused before anything is sent;
//  - the answer body is capped: a declared length above the cap is refused before the
//    body is read, and so is a body that grows past it;
//  - on a redirect that leaves HTTPS or the original host (scheme, host and port), the
//    credential headers (Authorization, X-API-Key, Cookie, Proxy-Authorization) are
//    dropped for that hop and every later one.
// Transport errors never carry the request's address: pre-signed addresses are secrets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/result.hpp"

namespace lumrik::base::http {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// A request body read in pieces (large uploads). read fills up to max bytes and gives how
// many it wrote (0 only at the end). Such a body is never sent twice, so a redirect that
// would repeat it fails.
struct BodySource {
  std::int64_t size = 0;
  std::function<Result<std::size_t>(char* buf, std::size_t max)> read;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;        // nullopt: no body at all
  std::optional<BodySource> body_source;  // instead of body
  // Largest answer body accepted; 0 or less: no cap.
  std::int64_t max_response_bytes = 0;
  // When set, the body of a 2xx answer goes here piece by piece instead of into
  // Response.body (large downloads); other answers still fill Response.body, so their
  // error bodies stay readable. The cap counts every byte. An error aborts the exchange.
  std::function<Result<>(std::string_view chunk)> body_sink;
  // With body_sink: sees the final answer's status and headers before any body byte;
  // false ends the exchange there and Do gives the response without its body, so a
  // refused download reads nothing.
  std::function<bool(int status, const std::vector<Header>& headers)> body_accept;
  // With body_sink: the most bytes kept of an answer outside 2xx (0: no limit of its
  // own). Beyond it the rest is not read; Response.body holds the first bytes and
  // Response.body_truncated is set.
  std::int64_t error_body_limit = 0;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final answer, in order
  std::string body;
  std::string url;              // the address that gave the final answer (after redirects)
  bool body_truncated = false;  // error_body_limit stopped reading the body

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> HeaderValue(std::string_view name) const;
};

enum class RedirectPolicy {
  kFollow,  // follow up to max_redirects, then fail
  kNone,    // hand the 3xx answer back as the response
};

struct ClientOptions {
  // Total time per request, redirects and body included; zero: only the Context bounds it.
  Clock::duration timeout{};
  RedirectPolicy redirects = RedirectPolicy::kFollow;
  int max_redirects = 10;
  bool use_proxy_environment = true;
  // A proxy for every request of this client ("socks5h://user:pw@127.0.0.1:1080",
  // "http://host:port"; "" for none), in place of the variables and the loopback bypass.
  std::optional<std::string> proxy;
  // Where proxy variables are read from; unset: the process environment. Tests inject.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Extra CA bundle for TLS peers (tests); empty: the system store.
  std::string ca_file;
};

// Where an exchange failed, for callers that word send and read failures differently.
enum class FailurePhase {
  kRequest,   // refused locally before sending (bad address, bad header)
  kSend,      // connecting, sending, or waiting for the answer's headers
  kReadBody,  // the headers had arrived
};

struct FailureInfo {
  FailurePhase phase = FailurePhase::kSend;
  bool timeout = false;    // the client's own limit or the context's deadline ended it
  bool too_large = false;  // the answer exceeded max_response_bytes
};

// Named refusals (Is() finds them).
extern const Error ErrResponseTooLarge;  // "response exceeds the configured size limit"
extern const Error ErrInvalidHeader;     // "invalid header field"
extern const Error ErrTooManyRedirects;  // "stopped after too many redirects"
// A redirect asked to send a streamed body again.
extern const Error ErrStreamedBodyRedirect;  // "streamed request body cannot follow a redirect"

// The failure details of an error returned by Do(), or nullptr.
inline const FailureInfo* FailureOf(const Error& err) { return err.As<FailureInfo>(); }

// True when a header name or value may be sent as given (no CR, LF or NUL; a name
// also needs to be a non-empty token).
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions options) : options_(std::move(options)) {}

  const ClientOptions& Options() const { return options_; }
  // A copy of this client with another total limit per request.
  Client WithTimeout(Clock::duration timeout) const;

  Result<Response> Do(const Context& ctx, const Request& request) const;

 private:
  ClientOptions options_;
};

}  // namespace lumrik::base::http
