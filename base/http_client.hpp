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

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // nullopt: no body at all
  // Largest answer body accepted; 0 or less: no cap.
  std::int64_t max_response_bytes = 0;

  // Streaming, for bodies that must never be held in memory (object transfers).
  // A streamed request body: upload_length bytes pulled from upload(buffer, size), which
  // gives the bytes it filled (0 at the end) or -1 to abort the exchange. Sent once: a
  // redirect that would replay it fails the exchange.
  std::function<std::int64_t(char* buffer, std::size_t size)> upload;
  std::int64_t upload_length = 0;
  // A streamed answer body: each chunk of the final answer goes to body_writer instead of
  // Response::body, with the answer's status and headers. Returning false ends the
  // exchange early and Do() hands back the response as it stands (the writer keeps its
  // own record of why).
  std::function<bool(int status, const std::vector<Header>& headers, std::string_view chunk)> body_writer;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final answer, in order
  std::string body;
  std::string url;  // the address that gave the final answer (after redirects)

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
