/*
 * Sends one HTTP request to the environment service and turns the answer into either raw text or
 * an error. JoinRoute builds the address, the headers and size limit are added, and the HTTP
 * client does the transfer. The body is then sorted by parseServiceResponse into an envelope, an
 * error or plain data before the HTTP status is looked at. Failures mostly carry an Error detail
 * with a status, a service code and a request id, which ErrorOf reads back.
 */
#include <charconv>

#include "base/text.hpp"
#include "base/url.hpp"
#include "launcher/internal/profile/cleanpath.hpp"
#include "launcher/internal/profile/profile.hpp"

namespace lumrik::profile {

namespace json = base::json;
using base::text::TrimSpace;

namespace {

// The status for a non-zero service code in a successful HTTP answer.
int ServiceErrorStatus(std::int64_t code) {
  switch (code) {
    case 10000:
    case 80002:
      return 500;
    case 10001:
    case 30022:
      return 400;
    case 10002:
    case 20013:
    case 20014:
      return 401;
    case 10003:
    case 50005:
    case 50015:
      return 403;
    case 10004:
    case 30001:
    case 50001:
      return 404;
    case 10005:
    case 30020:
    case 30021:
    case 30023:
    case 30024:
      return 409;
    case 10006:
      return 429;
    case 10007:
      return 405;
    default:
      // An unlisted code still travels in the error, so 12345 is reported with status 502 and code
      // 12345.
      return 502;
  }
}

}  // namespace

// The text is copied into the base error before it is moved into the detail; the other order would
// leave the base error without its message.
base::Error MakeError(int status, std::int64_t code, std::string message, std::string request_id) {
  base::Error err(message);
  return std::move(err).WithDetail(Error{status, code, std::move(message), std::move(request_id)});
}

// Null when the error carries no such detail, as with a failed body read, so test the result
// before using it.
const Error* ErrorOf(const base::Error& err) { return err.As<Error>(); }

namespace {

constexpr const char* kTooLarge = "environment service response exceeds the configured size limit";
constexpr const char* kInvalidResponse = "environment service returned an invalid response";

bool EqualFold(std::string_view a, std::string_view b) { return base::text::EqualFoldASCII(a, b); }

bool IsNullLiteral(std::string_view raw) { return TrimSpace(raw) == "null"; }

// An integer literal that fits the envelope's code (no fraction, no exponent).
std::optional<std::int64_t> IntegerLiteral(std::string_view raw) {
  raw = TrimSpace(raw);
  std::string_view digits = raw.starts_with('-') ? raw.substr(1) : raw;
  // Leading zeros are not valid JSON: "0" and "-0" pass, "007" fails, and so do an empty text and
  // a lone "-".
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t v = 0;
  // Only digits are left by now, so what can still fail is the range: 9223372036854775808 is one
  // too large.
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || p != raw.data() + raw.size()) return std::nullopt;
  return v;
}

// Goes through the parser so that escapes are decoded; null and other types give no value.
std::optional<std::string> StringLiteral(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// An absent code stays 0, which counts as success. The data is kept as text so that spellings such
// as 2.50 reach the caller unchanged.
struct Envelope {
  std::int64_t code = 0;
  std::string message;
  std::optional<std::string> data;  // raw text; set when the member is present, null included
  std::string request_id;
};

using Members = std::vector<std::pair<std::string, std::string>>;

// Lenient decoding into the envelope record: names in any case, the last one wins,
// null leaves a scalar unchanged, a wrong type fails.
bool DecodeEnvelope(const Members& members, Envelope& out) {
  // Members decoded before a failure stay in out, so a caller must drop the record when this
  // returns false.
  for (const auto& [name, raw] : members) {
    if (EqualFold(name, "code")) {
      if (IsNullLiteral(raw)) continue;
      auto v = IntegerLiteral(raw);
      if (!v) return false;
      out.code = *v;
    } else if (EqualFold(name, "message") || EqualFold(name, "request_id")) {
      if (IsNullLiteral(raw)) continue;
      auto v = StringLiteral(raw);
      if (!v) return false;
      (EqualFold(name, "message") ? out.message : out.request_id) = *v;
    } else if (EqualFold(name, "data")) {
      // Unlike the scalars, null is stored here, which lets the caller tell "data":null from no
      // data at all.
      out.data = raw;
    }
  }
  return true;
}

// The last member of exactly that name.
const std::string* Member(const Members& members, std::string_view name) {
  // The result points into members, so it is valid only while that vector is alive and unchanged.
  const std::string* found = nullptr;
  for (const auto& [k, v] : members)
    if (k == name) found = &v;
  return found;
}

// At most one of the two is set. With neither, the body is no envelope and may be handed on as
// plain data.
struct Detection {
  std::optional<Envelope> envelope;
  std::optional<base::Error> error;
};

// An exact lowercase "code" commits the body to being an envelope, and a malformed one is then an
// error. Without it, an "error" member is refused, and other bodies count as envelopes only if
// they decode and bring data or a message, as {"Code":10002,"data":{}} does.
Detection parseServiceResponse(std::string_view body) {
  auto members = json::ObjectMembersRaw(body);
  if (!members) return {};  // not an object (JSON null included): no envelope
  // Read on its own first, so that the errors below can name the request even when the envelope
  // does not decode.
  std::string request_id;
  if (const auto* rid = Member(*members, "request_id"))
    if (auto v = StringLiteral(*rid)) request_id = *v;
  if (const auto* code = Member(*members, "code")) {
    Envelope env;
    // A null code must be refused here: DecodeEnvelope skips null and would leave 0, which reads
    // as success.
    if (IsNullLiteral(*code) || !IntegerLiteral(*code) || !DecodeEnvelope(*members, env))
      return {std::nullopt, MakeError(502, 0, kInvalidResponse, request_id)};
    return {env, std::nullopt};
  }
  if (Member(*members, "error"))
    return {std::nullopt, MakeError(502, 0, kInvalidResponse, request_id)};
  Envelope env;
  // A wrong type is no error on this path: {"message":5} is simply not an envelope.
  if (!DecodeEnvelope(*members, env)) return {};
  if (env.data || !env.message.empty()) return {env, std::nullopt};
  return {};
}

// Whether a successful answer acknowledges: an object whose code is a non-null integer.
std::optional<std::int64_t> AcknowledgedCode(std::string_view body) {
  auto members = json::ObjectMembersRaw(body);
  if (!members) return std::nullopt;
  std::optional<std::int64_t> code;
  for (const auto& [name, raw] : *members) {
    if (!EqualFold(name, "code")) continue;
    if (IsNullLiteral(raw)) {
      // A null after a number withdraws it, whereas DecodeEnvelope would keep the number.
      code.reset();
      continue;
    }
    code = IntegerLiteral(raw);
    if (!code) return std::nullopt;
  }
  return code;
}

// The base address with the route parts joined onto its escaped path as segments.
base::Result<base::url::URL> JoinRoute(std::string_view base,
                                       const std::vector<std::string>& parts) {
  auto u = LUMRIK_TRY(base::url::Parse(base));
  // Joining and cleaning work on the escaped form, so a %2F inside a part is not taken for a
  // separator.
  const std::string base_path = u.EscapedPath();
  std::string joined = base_path;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += "/";
    joined += part;
  }
  // The leading slash makes the path rooted, so ".." cannot climb above the root. Doubled slashes
  // fold: "/prefix/" with "/api/v1/x" gives "/prefix/api/v1/x".
  std::string cleaned = detail::CleanPath("/" + joined);
  std::string_view last =
      parts.empty() ? std::string_view(base_path) : std::string_view(parts.back());
  // CleanPath drops a trailing slash, so it is put back when the last part, or the base path if
  // there are no parts, ended in one.
  if (last.ends_with('/') && !cleaned.ends_with('/')) cleaned += "/";
  auto unescaped = base::url::PathUnescape(cleaned);
  if (!unescaped) return base::Fail(unescaped.error());
  // Both forms are set together so that the decoded and the escaped path describe the same
  // address.
  u.path = *unescaped;
  u.raw_path = cleaned;
  return u;
}

}  // namespace

// With no client configured, a new one with the default timeout is built for every call.
base::http::Client Client::EffectiveHTTPClient() const {
  if (HTTPClient) return *HTTPClient;
  return base::http::Client(base::http::ClientOptions{.timeout = kDefaultClientTimeout});
}

// On success the result is the text of the data member, or the whole body when there is no
// envelope. With AcknowledgementOnly it may be empty or "null".
base::Result<std::string> Client::CallContextWithOptions(const base::Context& ctx,
                                                         std::string_view method,
                                                         const Query& query,
                                                         const std::vector<std::string>& parts,
                                                         const std::optional<json::Json>& body,
                                                         const CallOptions& options) const {
  std::string_view base = TrimSpace(BaseURL);
  if (base.empty()) return base::Fail(MakeError(502, "backend base URL is required"));
  auto joined = JoinRoute(base, parts);
  if (!joined) return base::Fail(base::Wrap(joined.error(), "build environment service url"));
  if (!query.empty()) {
    joined->force_query = false;
    joined->raw_query = base::url::EncodeValues(query);
  }

  base::http::Request req;
  req.method = std::string(method);
  req.url = joined->String();
  if (body) req.body = json::Encode(*body);
  if (!UserAgent.empty()) req.headers.push_back({"User-Agent", UserAgent});
  if (body) req.headers.push_back({"Content-Type", "application/json"});
  // A configured APIKey source decides alone: if it yields only blanks, no credential header is
  // sent at all. Sources are asked on each call, so a renewed credential takes effect at once.
  if (APIKey) {
    std::string key(TrimSpace(APIKey()));
    if (!key.empty()) req.headers.push_back({"X-API-Key", key});
  } else if (Authorization) {
    std::string auth(TrimSpace(Authorization()));
    if (!auth.empty()) req.headers.push_back({"Authorization", auth});
  }
  // Zero and negative limits select the default, so options cannot switch the limit off.
  const std::int64_t cap =
      options.MaxResponseBytes > 0 ? options.MaxResponseBytes : kDefaultMaxResponseBytes;
  req.max_response_bytes = cap;

  auto resp = EffectiveHTTPClient().Do(ctx, req);
  if (!resp) {
    const auto* info = base::http::FailureOf(resp.error());
    // Tested before the read phase, so that an oversized answer gets its own message and status
    // whatever phase it failed in.
    if (info && info->too_large) return base::Fail(MakeError(502, kTooLarge));
    if (info && info->phase == base::http::FailurePhase::kReadBody)
      return base::Fail(base::Wrap(resp.error(), "read environment service response"));
    // The cause is dropped on purpose: callers ask their own context about deadlines.
    return base::Fail(MakeError(502, "call environment service: " + resp.error().Text()));
  }

  const std::string& text = resp->body;
  Detection detected = parseServiceResponse(text);
  // This comes before the status check, so an HTTP 500 with {"error":"boom"} is reported as 502,
  // an invalid response.
  if (detected.error) return base::Fail(*detected.error);
  const int status = resp->status;
  if (status < 200 || status > 299) {
    const Envelope* env = detected.envelope ? &*detected.envelope : nullptr;
    const std::int64_t code = env ? env->code : 0;
    std::string message;
    // A service code takes precedence over the 404 wording, but the error keeps the HTTP status;
    // ServiceErrorStatus is used only for 2xx answers.
    if (env && env->code != 0) {
      message =
          fmt::format("environment service returned HTTP {} with error code {}", status, env->code);
    } else if (status == 404) {
      message = "environment not found in environment service";
    } else {
      message = fmt::format("environment service returned HTTP {}", status);
    }
    return base::Fail(MakeError(status, code, std::move(message), env ? env->request_id : ""));
  }
  if (options.AcknowledgementOnly) {
    auto code = AcknowledgedCode(text);
    if (!code) return base::Fail(MakeError(502, "environment service did not acknowledge request"));
    // {"Code":0} acknowledges without counting as an envelope, so an empty one is made to carry
    // the code through the checks below.
    if (!detected.envelope) detected.envelope = Envelope{};
    detected.envelope->code = *code;
  }
  if (detected.envelope) {
    const Envelope& env = *detected.envelope;
    if (env.code == 0) {
      if (options.AcknowledgementOnly) return env.data.value_or("");
      if (env.data && TrimSpace(*env.data) != "null") return *env.data;
      return base::Fail(
          MakeError(502, 0, "environment service returned empty environment data", env.request_id));
    }
    return base::Fail(MakeError(ServiceErrorStatus(env.code), env.code,
                                fmt::format("environment service returned error code {}", env.code),
                                env.request_id));
  }
  if (!text.empty() && text != "null") return text;
  return base::Fail(MakeError(502, "environment service returned empty response"));
}

}  // namespace lumrik::profile
