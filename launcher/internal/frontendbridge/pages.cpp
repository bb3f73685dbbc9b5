#include "launcher/internal/frontendbridge/pages.hpp"

#include "base/text.hpp"
#include "base/url.hpp"
#include "launcher/internal/frontendbridge/envroutes.hpp"

namespace lumrik::frontendbridge {

namespace {

constexpr std::string_view kInvalidURL = "url must be a valid HTTP or HTTPS URL";

// ASCII that a shell or a browser's command line treats specially, and that an address
// never needs raw: blanks, quotes, and the characters RFC 3986 leaves out.
bool shellUnsafeASCII(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '"':
    case '\'':
    case '`':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '{':
    case '}':
    case '|':
      return true;
    default:
      return false;
  }
}

// A rune that must not reach the shell raw: any blank or control character, invisible
// formatting (bidirectional overrides included) and bytes that are not UTF-8.
bool unsafeRune(const base::text::Rune& r) {
  if (r.rune < 0x80) return shellUnsafeASCII(static_cast<unsigned char>(r.rune));
  if (r.rune == base::text::kRuneError && r.width == 1) return true;
  return base::text::IsSpace(r.rune) || !base::text::IsPrint(r.rune);
}

std::string percentEncodeUnsafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::text::Rune r = base::text::DecodeRune(s);
    if (unsafeRune(r)) {
      for (std::size_t i = 0; i < r.width; ++i)
        out += fmt::format("%{:02X}", static_cast<unsigned char>(s[i]));
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

bool hasUnsafeRune(std::string_view s) {
  while (!s.empty()) {
    const base::text::Rune r = base::text::DecodeRune(s);
    if (unsafeRune(r)) return true;
    s.remove_prefix(r.width);
  }
  return false;
}

}  // namespace

base::Result<std::string> NormalizeOpenPageURL(std::string_view raw) {
  const std::string_view trimmed = base::text::TrimSpace(raw);
  if (trimmed.empty()) return base::Fail(NewAPIError(400, "url is required"));
  if (trimmed.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    return base::Fail(NewAPIError(400, std::string(kInvalidURL)));
  auto parsed = base::url::Parse(trimmed);
  if (!parsed) return base::Fail(NewAPIError(400, std::string(kInvalidURL), 0, "", parsed.error()));
  const std::string host = parsed->Hostname();
  // A host name has no blanks to encode: such a host is no host.
  if (host.empty() || hasUnsafeRune(host))
    return base::Fail(NewAPIError(400, std::string(kInvalidURL)));
  const std::string scheme = base::text::ToLowerASCII(parsed->scheme);
  if (scheme != "http" && scheme != "https")
    return base::Fail(NewAPIError(400, "url scheme must be http or https"));
  // The normal form still carries a query as it was sent; no raw blank or quote may
  // leave here, whatever part of the address it stands in.
  return percentEncodeUnsafe(parsed->String());
}

base::Result<OpenPageResponse> OpenPage(const PageOpener& opener, const OpenPageRequest& req) {
  std::string address = LUMRIK_TRY(NormalizeOpenPageURL(req.URL));
  if (!opener) return base::Fail(NewAPIError(503, "page opener is unavailable"));
  if (auto opened = opener(address); !opened)
    return base::Fail(NewAPIError(500, "could not open page", 0, "", opened.error()));
  return OpenPageResponse{true};
}

void RegisterPageRoutes(RouteTable& table, const SharedRuntime& rt) {
  auto app = ApplicationOf(rt);
  table.Add({.path = "/system/open-page",
             .methods = {"POST"},
             .origin = OriginRule::kTrusted,
             .handler = ApplicationCallHandler<OpenPageRequest>(
                 [app](const base::Context& ctx, const OpenPageRequest& r) {
                   return app->OpenPage(ctx, r);
                 })});
}

}  // namespace lumrik::frontendbridge
