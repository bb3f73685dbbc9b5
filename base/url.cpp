#include "base/url.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace lumrik::base::url {
namespace {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

bool OneOf(unsigned char c, std::string_view set) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // Sub-delimiters and the bracket and quote characters stand unescaped in host names.
  if ((mode == Mode::kHost || mode == Mode::kZone) && OneOf(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (OneOf(c, "-_.~")) return false;  // unreserved marks
  if (OneOf(c, "$&+,/:;=?@")) {        // reserved: escaped as the component requires
    switch (mode) {
      case Mode::kPath:
        return c == '?';
      case Mode::kPathSegment:
        return OneOf(c, "/;,?");
      case Mode::kUserPassword:
        return OneOf(c, "@/?:");
      case Mode::kQueryComponent:
        return true;
      case Mode::kFragment:
        return false;
      default:
        break;
    }
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

Error EscapeError(std::string_view s) { return Error("invalid URL escape " + text::Quote(s)); }

Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
        return Fail(EscapeError(s.substr(i, 3)));
      const std::string_view esc = s.substr(i, 3);
      // Hosts may only escape non-ASCII bytes, apart from "%25" before an IPv6 zone.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") return Fail(EscapeError(esc));
      if (mode == Mode::kZone) {
        const unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) return Fail(EscapeError(esc));
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && c != '%' && c != '+' &&
        ShouldEscape(c, mode))
      return Fail(Error("invalid character " + text::Quote(s.substr(i, 1)) + " in host name"));
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    // Path characters (RFC 3986 pchar), brackets as browsers leave them, and escapes.
    if (!OneOf(c, "!$&'()*+,;=:@[]%") && ShouldEscape(c, mode)) return false;
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s)
    if (!IsAlnum(c) && !OneOf(c, "-._:~!$&'()*+,;=%@")) return false;
  return true;
}

Error InvalidPort(std::string_view colon_port) {
  return Error("invalid port " + text::Quote(colon_port) + " after host");
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Failf("missing ']' in host");
    if (!ValidOptionalPort(host.substr(i + 1))) return Fail(InvalidPort(host.substr(i + 1)));
    const std::size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      std::string h1 = LUMRIK_TRY(Unescape(host.substr(0, zone), Mode::kHost));
      std::string h2 = LUMRIK_TRY(Unescape(host.substr(zone, i - zone), Mode::kZone));
      std::string h3 = LUMRIK_TRY(Unescape(host.substr(i), Mode::kHost));
      return h1 + h2 + h3;
    }
  } else if (const std::size_t i = host.rfind(':'); i != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(i))) return Fail(InvalidPort(host.substr(i)));
  }
  return Unescape(host, Mode::kHost);
}

Result<> ParseAuthority(std::string_view authority, URL& u) {
  const std::size_t at = authority.rfind('@');
  u.host =
      LUMRIK_TRY(ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return Ok();
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Failf("net/url: invalid userinfo");
  UserInfo user;
  if (const std::size_t colon = userinfo.find(':'); colon == std::string_view::npos) {
    user.username = LUMRIK_TRY(Unescape(userinfo, Mode::kUserPassword));
  } else {
    user.username = LUMRIK_TRY(Unescape(userinfo.substr(0, colon), Mode::kUserPassword));
    user.password = LUMRIK_TRY(Unescape(userinfo.substr(colon + 1), Mode::kUserPassword));
  }
  u.user = std::move(user);
  return Ok();
}

Result<> SetPath(URL& u, std::string_view p) {
  u.path = LUMRIK_TRY(Unescape(p, Mode::kPath));
  u.raw_path = Escape(u.path, Mode::kPath) == p ? "" : std::string(p);
  return Ok();
}

Result<> SetFragment(URL& u, std::string_view f) {
  u.fragment = LUMRIK_TRY(Unescape(f, Mode::kFragment));
  u.raw_fragment = Escape(u.fragment, Mode::kFragment) == f ? "" : std::string(f);
  return Ok();
}

// Splits off a leading "scheme:"; no scheme when a character before ":" cannot be one.
Result<std::pair<std::string, std::string_view>> GetScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Failf("missing protocol scheme");
      return std::pair{std::string(raw.substr(0, i)), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string(), raw};
}

Result<URL> ParseNoFragment(std::string_view raw) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return Failf("net/url: invalid control character in URL");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto [scheme, rest] = LUMRIK_TRY(GetScheme(raw));
  u.scheme = text::ToLowerASCII(scheme);

  const std::size_t q = rest.find('?');
  if (q != std::string_view::npos && q == rest.size() - 1) {
    u.force_query = true;
    rest = rest.substr(0, q);
  } else if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);  // rootless paths are opaque
      return u;
    }
    // A relative reference's first segment cannot hold ":", or "cache_object:foo/bar"
    // would pass for a path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return Failf("first path segment in URL cannot contain colon");
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    LUMRIK_TRY(ParseAuthority(authority, u));
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omit_host = true;
  }
  LUMRIK_TRY(SetPath(u, rest));
  return u;
}

Error ParseError(std::string_view raw, const Error& cause) {
  return Error::WithCause("parse " + text::Quote(raw) + ": " + cause.Text(), cause);
}

std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host_port) {
  std::string_view host = host_port, port;
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string UserInfo::String() const {
  std::string s = Escape(username, Mode::kUserPassword);
  if (password) {
    s += ':';
    s += Escape(*password, Mode::kUserPassword);
  }
  return s;
}

std::string URL::Hostname() const { return std::string(SplitHostPort(host).first); }
std::string URL::Port() const { return std::string(SplitHostPort(host).second); }

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto f = Unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) buf += scheme + ":";
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) buf += "//";
        if (user) buf += user->String() + "@";
        if (!host.empty()) buf += Escape(host, Mode::kHost);
      }
    }
    const std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += '/';
    if (buf.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) buf += "./";
    buf += p;
  }
  if (force_query || !raw_query.empty()) buf += "?" + raw_query;
  if (!fragment.empty()) buf += "#" + EscapedFragment();
  return buf;
}

Result<URL> Parse(std::string_view raw) {
  const std::size_t hash = raw.find('#');
  const std::string_view without_fragment = raw.substr(0, hash);
  auto u = ParseNoFragment(without_fragment);
  if (!u) return Fail(ParseError(without_fragment, u.error()));
  if (hash == std::string_view::npos) return u;
  if (auto set = SetFragment(*u, raw.substr(hash + 1)); !set)
    return Fail(ParseError(raw, set.error()));
  return u;
}

Result<Values> ParseQuery(std::string_view query) {
  Values values;
  std::optional<Error> first_error;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view key = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (key.find(';') != std::string_view::npos) {
      if (!first_error) first_error = Error("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    if (const std::size_t eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = QueryUnescape(key);
    auto v = k ? QueryUnescape(value) : k;
    if (!k || !v) {
      if (!first_error) first_error = (!k ? k : v).error();
      continue;
    }
    values[*k].push_back(*v);
  }
  if (first_error) return Fail(*first_error);
  return values;
}

std::string EncodeValues(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string k = QueryEscape(key);
    for (const std::string& v : list) {
      if (!out.empty()) out += '&';
      out += k + "=" + QueryEscape(v);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

}  // namespace lumrik::base::url
