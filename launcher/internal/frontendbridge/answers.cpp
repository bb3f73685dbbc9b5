// The error writers, the JSON answers and the request rules every route shares.
#include <algorithm>

#include "base/text.hpp"
#include "base/url.hpp"
#include "launcher/internal/frontendbridge/runtime.hpp"

namespace lumrik::frontendbridge {

namespace text = base::text;

// The message is kept twice: copied into the detail, which WriteAPIError sends, then moved into
// the error's own text. The detail must therefore be built first.
base::Error NewAPIError(int status, std::string message, int code, std::string requestID,
                        std::optional<base::Error> cause) {
  APIError detail{status, code, std::move(requestID), message};
  base::Error err = cause ? base::Error::WithCause(std::move(message), std::move(*cause))
                          : base::Error(std::move(message));
  return std::move(err).WithDetail(std::move(detail));
}

namespace {

void writeEncoded(base::HttpResponseWriter& w, int status, const std::string& text) {
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.SetStatus(status);
  w.Write(text + "\n");
}

}  // namespace

void WriteJSON(base::HttpResponseWriter& w, int status, const base::json::Json& value) {
  writeEncoded(w, status, base::json::Encode(value));
}

// Sorted keys make the text independent of the order in which the members were added.
void WriteJSONTable(base::HttpResponseWriter& w, int status, const base::json::Json& value) {
  base::json::EncodeOptions sorted;
  sorted.sort_keys = true;
  writeEncoded(w, status, base::json::Encode(value, sorted));
}

namespace {

// The error in err's chain that holds api itself (As looks at an error before its cause
// and its parts).
const base::Error& carrierOf(const base::Error& err, const APIError* api) {
  // Compares addresses, not contents: while the cause still yields the very same detail, err is
  // just a wrapper and the search goes deeper. If A wraps B and B holds api, A's cause yields it
  // but B's does not, so B is returned.
  if (err.Cause() && err.Cause()->As<APIError>() == api) return carrierOf(*err.Cause(), api);
  for (const base::Error& part : err.Parts())
    if (part.As<APIError>() == api) return carrierOf(part, api);
  return err;
}

}  // namespace

void WriteAPIError(base::HttpResponseWriter& w, const base::Error& err) {
  const APIError* api = err.As<APIError>();
  if (!api) {
    // Without the detail nothing in err was worded for the caller, so its text goes to the log
    // mark and the answer stays general.
    httplog::MarkErrorCause(w, err);
    apiresponse::Error(w, 500, apiresponse::CodeInternalError, "internal server error", "");
    return;
  }
  const base::Error& carrier = carrierOf(err, api);
  // The carrier's own text is what the caller gets, so the mark takes the cause beneath it; with
  // no cause, the whole of err is marked, wrappers included.
  httplog::MarkErrorCause(w, carrier.Cause() ? *carrier.Cause() : err);
  // Code 0 stands for "none given" and is replaced by the general code of the status.
  const int code = api->code != 0 ? api->code : apiresponse::CodeForStatus(api->status);
  apiresponse::Error(w, api->status, code, api->message, api->requestID);
}

void WriteUpdateError(base::HttpResponseWriter& w, const base::Error& err,
                      std::string_view fallback) {
  httplog::MarkErrorCause(w, err);
  std::string message(fallback);
  for (const base::Error* named :
       {&autoupdate::ErrDisabled, &autoupdate::ErrBusy, &autoupdate::ErrUpdateNotReady}) {
    if (err.Is(*named)) {
      // Takes the named error's own text, not err's, so whatever was wrapped around it stays out
      // of the answer. If none matches, the fallback stands.
      message = named->Text();
      break;
    }
  }
  apiresponse::Error(w, 409, apiresponse::CodeConflict, message, "");
}

namespace {

bool tokenChar(char c) {
  // Bytes above ASCII fail on either kind of char: signed they are negative and fall under 0x20,
  // unsigned they exceed 0x7f.
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// all_of is true for an empty range, so emptiness needs its own test.
bool token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar); }

}  // namespace

// A media type as RFC 2045 writes it: type "/" subtype, then "; name=value" parameters
// whose values are tokens or quoted strings.
base::Result<> CheckJSONContentType(const base::HttpRequest& req) {
  std::string_view value = req.Header("Content-Type").value_or("");
  const std::size_t semi = value.find(';');
  const std::string_view type = text::TrimSpace(value.substr(0, semi));
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos || !token(type.substr(0, slash)) ||
      !token(type.substr(slash + 1)))
    return base::Failf("mime: invalid media type");
  // Without the test, npos + 1 would wrap to 0 and the type itself would be parsed as a parameter.
  std::string_view rest = semi == std::string_view::npos ? "" : value.substr(semi + 1);
  while (!text::TrimSpace(rest).empty()) {
    rest = text::TrimLeftSpace(rest);
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos || !token(text::TrimSpace(rest.substr(0, eq))))
      return base::Failf("mime: invalid media parameter");
    rest = text::TrimLeftSpace(rest.substr(eq + 1));
    std::size_t end = 0;
    if (!rest.empty() && rest.front() == '"') {
      // Starts past the opening quote. A backslash skips the character after it as well, so "a\"b"
      // ends at its last quote; a backslash at the very end carries the index past the size, which
      // the >= below catches.
      end = 1;
      while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
      if (end >= rest.size()) return base::Failf("mime: invalid media parameter");
      ++end;
    } else {
      while (end < rest.size() && tokenChar(rest[end])) ++end;
      if (end == 0) return base::Failf("mime: invalid media parameter");
    }
    rest = text::TrimLeftSpace(rest.substr(end));
    // Only ";" or the end may follow a value: "charset=utf-8 x" is refused, while a trailing ";"
    // passes because nothing is left to parse.
    if (!rest.empty() && rest.front() != ';') return base::Failf("mime: invalid media parameter");
    if (!rest.empty()) rest.remove_prefix(1);
  }
  // Compared after the syntax checks, so a malformed parameter is reported first even on another
  // type.
  if (!text::EqualFoldASCII(type, "application/json"))
    return base::Failf("content type must be application/json");
  return base::Ok();
}

// Gives the form in which browsers send an Origin: scheme and host, without path or default port.
// An address lacking either part gives an empty string, which AllowedOrigins leaves out.
std::string OriginFromURL(std::string_view address) {
  auto parsed = base::url::Parse(address);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) return {};
  std::string host = text::ToLowerASCII(parsed->host);
  const std::string port = parsed->Port();
  // The host text still includes the port here: "app:443" has 7 characters, less 3 for the port
  // and 1 for the colon leaves "app".
  if ((parsed->scheme == "http" && port == "80") || (parsed->scheme == "https" && port == "443"))
    host.resize(host.size() - port.size() - 1);
  return parsed->scheme + "://" + host;
}

std::vector<std::string> AllowedOrigins(const appconfig::Config& cfg) {
  std::vector<std::string> out;
  // Entries are trimmed but not passed through OriginFromURL, so they must be written just as a
  // browser sends them: a trailing slash or a capital letter prevents a match.
  for (const auto& entry : cfg.HTTPAllowedOrigins) {
    std::string_view trimmed = text::TrimSpace(entry);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  if (std::string app = OriginFromURL(cfg.AppURL); !app.empty()) out.push_back(std::move(app));
  return out;
}

namespace {

bool holds(const std::vector<std::string>& set, std::string_view origin) {
  return std::find(set.begin(), set.end(), origin) != set.end();
}

}  // namespace

bool AllowTrustedOriginRequest(const base::HttpRequest& req, const appconfig::Config& cfg) {
  // "*" opens the bridge's reads to any page, never its actions.
  const std::string_view origin = text::TrimSpace(req.Header("Origin").value_or(""));
  // The list itself may hold "*", which a header of literally "*" would otherwise match.
  return !origin.empty() && origin != "*" && holds(AllowedOrigins(cfg), origin);
}

bool AllowOrigin(OriginRule rule, const base::HttpRequest& req, const appconfig::Config& cfg) {
  switch (rule) {
    case OriginRule::kNone:
      return true;
    case OriginRule::kTrusted:
    case OriginRule::kExact:
      return AllowTrustedOriginRequest(req, cfg);
    case OriginRule::kPresentOnly: {
      const std::string_view origin = text::TrimSpace(req.Header("Origin").value_or(""));
      // A request without the header passes here, whereas kTrusted and kExact refuse it.
      if (origin.empty()) return true;
      const auto set = AllowedOrigins(cfg);
      return holds(set, "*") || holds(set, origin);
    }
  }
  return false;
}

}  // namespace lumrik::frontendbridge
