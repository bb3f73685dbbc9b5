#include "launcher/internal/plugins/transfer_url.hpp"

#include <arpa/inet.h>

#include "base/text.hpp"

namespace lumrik::plugins {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string Lower(std::string_view s) { return base::text::ToLowerASCII(s); }

bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool ValidHostChars(std::string_view s) {
  static constexpr std::string_view allowed = "-._~!$&'()*+,;=%[]:";
  for (char c : s)
    if (!IsAlpha(c) && !IsDigit(c) && allowed.find(c) == std::string_view::npos) return false;
  return ValidEscapes(s);
}

base::Result<> ParseAuthority(std::string_view authority, URLParts& u) {
  auto at = authority.rfind('@');
  std::string_view host = authority;
  if (at != std::string_view::npos) {
    u.has_user = true;
    u.user = std::string(authority.substr(0, at));
    host = authority.substr(at + 1);
  }
  if (!ValidHostChars(host)) return base::Failf("invalid character in host name");
  u.host = std::string(host);
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return base::Failf("missing ']' in host");
    u.hostname = std::string(host.substr(1, close - 1));
    auto tail = host.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return base::Failf("invalid port after host");
      port = tail.substr(1);
    }
  } else {
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      u.hostname = std::string(host.substr(0, colon));
      port = host.substr(colon + 1);
      if (u.hostname.find(':') != std::string::npos) return base::Failf("invalid port after host");
    } else {
      u.hostname = std::string(host);
    }
  }
  for (char c : port)
    if (!IsDigit(c)) return base::Failf("invalid port after host");
  u.port = std::string(port);
  return {};
}

bool IsLoopbackLiteral(const std::string& host) {
  unsigned char b[16];
  if (inet_pton(AF_INET, host.c_str(), b) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), b) == 1) {
    bool zero10 = true;
    for (int i = 0; i < 10; ++i) zero10 &= b[i] == 0;
    if (zero10 && b[10] == 0xff && b[11] == 0xff) return b[12] == 127;  // IPv4-mapped
    for (int i = 0; i < 15; ++i)
      if (b[i] != 0) return false;
    return b[15] == 1;
  }
  return false;
}

}  // namespace

std::string URLParts::String() const {
  std::string out;
  if (!scheme.empty()) out += Lower(scheme) + ":";
  if (opaque) {
    out += opaque_text;
  } else {
    if (has_authority) {
      out += "//";
      if (has_user) out += user + "@";
      out += host;
    }
    out += path;
  }
  if (has_query) out += "?" + raw_query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

base::Result<URLParts> SplitURL(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return base::Failf("invalid control character in URL");
  URLParts u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or "." up to the first ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if ((IsDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return base::Failf("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque = true;
    u.opaque_text = std::string(rest);
    return u;
  }
  if (u.scheme.empty()) {
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return base::Failf("first path segment in URL cannot contain colon");
  }
  if (rest.starts_with("//") && !(u.scheme.empty() && rest.starts_with("///"))) {
    u.has_authority = true;
    auto authority = rest.substr(2);
    auto end = authority.find('/');
    LUMRIK_TRY(ParseAuthority(authority.substr(0, end), u));
    rest = end == std::string_view::npos ? std::string_view{} : authority.substr(end);
  }
  if (!ValidEscapes(rest)) return base::Failf("invalid URL escape");
  u.path = std::string(rest);
  return u;
}

TransferURLVerdict CheckTransferURL(std::string_view text) {
  auto u = SplitURL(text);
  if (!u || u->hostname.empty() || u->has_user || u->has_fragment || u->opaque)
    return TransferURLVerdict::kInvalid;
  std::string scheme = Lower(u->scheme);
  if (scheme == "https") return TransferURLVerdict::kOK;
  if (scheme == "http") {
    std::string host = Lower(u->hostname);
    if (host.ends_with('.')) host.pop_back();
    if (host == "localhost" || IsLoopbackLiteral(host)) return TransferURLVerdict::kOK;
  }
  return TransferURLVerdict::kUnsafe;
}

}  // namespace lumrik::plugins
