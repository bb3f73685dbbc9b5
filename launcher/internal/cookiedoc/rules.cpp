#include "launcher/internal/cookiedoc/rules.hpp"

#include <libpsl.h>
#include <unicode/uidna.h>

#include <charconv>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/ipaddr.hpp"
#include "base/text.hpp"

namespace lumrik::cookiedoc {
namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Unicode White_Space or a C0/C1 control character anywhere in s.
bool hasSpaceOrControl(std::string_view s) {
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      // ASCII white space is tab to carriage return and the space, all below 0x21.
      if (b <= 0x20 || b == 0x7F) return true;
      s.remove_prefix(1);
      continue;
    }
    base::text::Rune r = base::text::DecodeRune(s);
    char32_t c = r.rune;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || base::text::IsSpace(c)) return true;
    s.remove_prefix(r.width);
  }
  return false;
}

bool allDigitsAndDots(std::string_view s) {
  for (char c : s)
    if (c != '.' && (c < '0' || c > '9')) return false;
  return true;
}

std::string_view trimTrailingDot(std::string_view s) {
  return endsWith(s, ".") ? s.substr(0, s.size() - 1) : s;
}

const psl_ctx_t* publicSuffixList() {
  static const psl_ctx_t* psl = psl_builtin();
  return psl;
}

// libpsl's answer for a name (lower case, no trailing dot), kept per exact name: the
// registrable-domain search asks about every suffix of a host, and hosts share their last
// labels. A slot keeps its text's capacity, so a miss allocates nothing once warm.
bool isPublicSuffix(std::string_view name) {
  struct Slot {
    bool filled = false, result = false;
    std::string name;
  };
  thread_local std::vector<Slot> slots(1024);
  Slot& slot = slots[std::hash<std::string_view>{}(name) % slots.size()];
  if (!slot.filled || slot.name != name) {
    slot.name.assign(name);
    slot.result = psl_is_public_suffix(publicSuffixList(), slot.name.c_str()) != 0;
    slot.filled = true;
  }
  return slot.result;
}

// psl_registrable_domain's search over the suffixes of host, each asked of isPublicSuffix:
// the last nine labels at most, from the left; the name one label longer than the first
// public suffix found, none when the whole is one.
std::optional<std::string_view> registrableDomain(std::string_view host) {
  if (host.empty() || host.front() == '.') return std::nullopt;
  int dots = 0;
  for (std::size_t i = host.size(); i-- > 0;) {
    if (host[i] == '.' && ++dots > 8) {
      host.remove_prefix(i + 1);
      break;
    }
  }
  std::optional<std::string_view> found;
  while (!isPublicSuffix(host)) {
    std::size_t dot = host.find('.');
    if (dot == std::string_view::npos) break;
    found = host;
    host.remove_prefix(dot + 1);
  }
  return found;
}

// IDNA lookup processing: nontransitional UTS #46 mapping with the STD3 rules and the
// hyphen, joiner and bidi checks, then ToASCII.
std::optional<std::string> idnaToASCII(std::string_view host) {
  static UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* u = uidna_openUTS46(UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                   UIDNA_NONTRANSITIONAL_TO_ASCII,
                               &err);
    return U_SUCCESS(err) ? u : nullptr;
  }();
  if (!idna) return std::nullopt;
  // Lengths are checked by the label rules that follow, not by IDNA.
  constexpr uint32_t kIgnored =
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  std::string out(host.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()),
                                       out.data(), static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

bool validLabels(std::string_view host) {
  std::string_view rest = trimTrailingDot(host);
  while (true) {
    std::size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

// A dot at the start of s ("." or "%2e"); its length, or 0.
std::size_t dotAt(std::string_view s) {
  if (startsWith(s, ".")) return 1;
  if (s.size() >= 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E')) return 3;
  return 0;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

std::string canonicalizeChromiumPathSegments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    if (!out.empty() && out.back() == '/') {
      std::string_view rest = in.substr(i);
      if (std::size_t d1 = dotAt(rest)) {
        if (d1 == rest.size() || isSeparator(rest[d1])) {
          i += d1 + (d1 < rest.size() ? 1 : 0);
          continue;
        }
        if (std::size_t d2 = dotAt(rest.substr(d1))) {
          std::size_t end = d1 + d2;
          if (end == rest.size() || isSeparator(rest[end])) {
            if (out.size() > 1) out.resize(out.rfind('/', out.size() - 2) + 1);
            i += end + (end < rest.size() ? 1 : 0);
            continue;
          }
        }
      }
    }
    char c = in[i++];
    out += isSeparator(c) ? '/' : c;
  }
  return out;
}

std::string escapeChromiumPath(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    bool escape = c < 0x20 || c >= 0x7F;
    switch (c) {
      case ' ':
      case '"':
      case '#':
      case '<':
      case '>':
      case '?':
      case '[':
      case ']':
      case '`':
      case '{':
      case '|':
      case '}':
        escape = true;
        break;
      default:
        break;
    }
    // "%" is copied as it is, with or without two hex digits after it.
    if (escape) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<unsigned> parsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return v;
}

}  // namespace

bool IsCanonicalIPv4(std::string_view s) { return base::ipaddr::ParseIPv4(s).has_value(); }

namespace {

// The common host: ASCII letters, digits, "-" and "_" in labels of 1 to 63 bytes, not all
// digits, lowered in one pass. nullopt for anything else, which the full rule decides.
std::optional<std::string> plainDNSHost(std::string_view host) {
  if (host.size() > 253) return std::nullopt;
  std::string h(host.size(), '\0');
  std::size_t label = 0;
  bool nonDigit = false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
      nonDigit = true;
    } else if ((c >= 'a' && c <= 'z') || c == '-' || c == '_') {
      nonDigit = true;
    } else if (c == '.') {
      if (label == 0) return std::nullopt;
      label = 0;
      h[i] = c;
      continue;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
    if (++label > 63) return std::nullopt;
    h[i] = c;
  }
  if (!nonDigit) return std::nullopt;
  return h;
}

}  // namespace

std::optional<std::string> NormalizeDNSHost(std::string_view host) {
  if (host.empty()) return std::nullopt;
  if (auto plain = plainDNSHost(host)) return plain;
  bool ascii = true;
  for (unsigned char c : host) {
    if (c == '/' || c == '\\' || c == '?' || c == '#' || c == '@' || c == '%') return std::nullopt;
    ascii = ascii && c < 0x80;
  }
  auto numeric = [](std::string_view h) {
    std::string_view t = trimTrailingDot(h);
    return !t.empty() && allDigitsAndDots(t);
  };
  if (numeric(host)) return std::nullopt;
  std::string h(host);
  if (!ascii) {
    auto converted = idnaToASCII(h);
    if (!converted || numeric(*converted)) return std::nullopt;
    h = std::move(*converted);
  }
  for (char& c : h) c = base::text::ToLowerASCII(c);
  if (!validLabels(h) || h.size() > 253) return std::nullopt;
  return h;
}

std::optional<NormalizedDomain> NormalizeDomain(std::string_view domain) {
  if (domain.empty() || hasSpaceOrControl(domain)) return std::nullopt;
  bool domainCookie = false;
  std::string_view rest = domain;
  if (startsWith(rest, ".")) {
    domainCookie = true;
    rest.remove_prefix(1);
    if (rest.empty() || startsWith(rest, ".")) return std::nullopt;
  }
  if (startsWith(rest, "[") || endsWith(rest, "]")) {
    if (domainCookie || rest.size() < 2 || !startsWith(rest, "[") || !endsWith(rest, "]"))
      return std::nullopt;
    auto addr = base::ipaddr::ParseIPv6(rest.substr(1, rest.size() - 2));
    // Mapped IPv4 addresses are refused as cookie domains.
    if (!addr || addr->IsV4Mapped()) return std::nullopt;
    return NormalizedDomain{"[" + base::ipaddr::FormatIP(*addr) + "]", true};
  }
  if (rest.find(':') != std::string_view::npos) return std::nullopt;
  if (IsCanonicalIPv4(rest)) {
    if (domainCookie) return std::nullopt;
    return NormalizedDomain{std::string(rest), true};
  }
  auto host = NormalizeDNSHost(rest);
  if (!host || host->size() > 1024) return std::nullopt;
  if (!domainCookie) return NormalizedDomain{std::move(*host), true};
  // A domain cookie never names a public suffix; unknown names are their own suffix.
  if (isPublicSuffix(trimTrailingDot(*host))) return std::nullopt;
  host->insert(host->begin(), '.');
  return NormalizedDomain{std::move(*host), false};
}

std::optional<std::string> NormalizeURLHost(std::string_view host) {
  if (host.empty() || hasSpaceOrControl(host) || host.find('%') != std::string_view::npos)
    return std::nullopt;
  if (IsCanonicalIPv4(host)) return std::string(host);
  // IPv6 text always holds a colon.
  if (host.find(':') != std::string_view::npos) {
    if (auto addr = base::ipaddr::ParseIPv6(host)) return base::ipaddr::FormatIP(*addr);
    return std::nullopt;
  }
  return NormalizeDNSHost(host);
}

std::optional<std::string> NormalizeTopLevelSite(std::string_view site) {
  for (unsigned char c : site)
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  std::size_t colon = site.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = site[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) return std::nullopt;
    scheme += base::text::ToLowerASCII(c);
  }
  std::string_view rest = site.substr(colon + 1);
  if (rest.find('#') != std::string_view::npos || rest.find('?') != std::string_view::npos)
    return std::nullopt;
  if (scheme != "http" && scheme != "https" && scheme != "file") return std::nullopt;
  std::string_view authority;
  if (startsWith(rest, "//")) {
    rest.remove_prefix(2);
    authority = rest.substr(0, rest.find('/'));
  } else if (!rest.empty() && !startsWith(rest, "/")) {
    return std::nullopt;  // opaque
  }
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  std::optional<std::string_view> port;  // the text after ":", possibly empty
  bool bracketed = false;
  if (startsWith(authority, "[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
    bracketed = true;
  } else if (std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (port && !port->empty())
    for (char c : *port)
      if (c < '0' || c > '9') return std::nullopt;

  auto withBrackets = [](const std::string& h) {
    return h.find(':') != std::string::npos ? "[" + h + "]" : h;
  };
  if (scheme == "file") {
    if (port) return std::nullopt;  // a port, or a host that ends with ":"
    if (host.empty() && !bracketed) return std::string("file://");
    auto h = NormalizeURLHost(host);
    if (!h) return std::nullopt;
    return "file://" + withBrackets(*h);
  }
  if (host.empty()) return std::nullopt;
  if (port && !parsePort(*port)) return std::nullopt;
  auto h = NormalizeURLHost(host);
  if (!h) return std::nullopt;
  std::string_view siteHost = *h;
  bool ip = IsCanonicalIPv4(*h) || h->find(':') != std::string::npos;
  if (!ip) {
    if (auto reg = registrableDomain(trimTrailingDot(*h))) {
      // "a.44.4" would leave "44.4", a host the reader refuses: the normalised document
      // could not be read back. Whole labels of a host already normalised read back as
      // themselves unless they are all digits, which only an IPv4 address may be.
      if (allDigitsAndDots(*reg) && !IsCanonicalIPv4(*reg)) return std::nullopt;
      siteHost = *reg;
    }
  }
  if (siteHost.find(':') != std::string_view::npos)
    return scheme + "://[" + std::string(siteHost) + "]";
  std::string out;
  out.reserve(scheme.size() + 3 + siteHost.size());
  out += scheme;
  out += "://";
  out += siteHost;
  return out;
}

std::optional<std::string> NormalizeCookiePath(std::string_view path) {
  // A leading backslash counts as the leading slash, as it does everywhere else.
  if (path.empty() || !isSeparator(path[0]) || endsWith(path, " ") || endsWith(path, "\t"))
    return std::nullopt;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F || c == ';') return std::nullopt;
  std::string out = escapeChromiumPath(canonicalizeChromiumPathSegments(path));
  if (out.empty() || out.size() > 1024) return std::nullopt;
  return out;
}

}  // namespace lumrik::cookiedoc
