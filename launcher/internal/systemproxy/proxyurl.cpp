/*
 * Splits an absolute URL into scheme, host field, host name and port, working from left to right.
 * Path, query and fragment are only checked for control characters and then dropped. Nothing is
 * lowercased or percent-decoded, so callers must normalise the case before comparing.
 */
#include "launcher/internal/systemproxy/proxyurl.hpp"

#include <cctype>

namespace lumrik::systemproxy {

base::Result<ParsedURL> ParseProxyURL(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return base::Failf("net/url: invalid control character in URL");
  ParsedURL u;
  std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return base::Failf("missing protocol scheme");
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return base::Failf("first path segment in URL cannot contain colon");
  }
  u.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return u;  // opaque: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user info, so "user:p@ss@gate:8080" leaves "gate:8080".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  u.host = std::string(authority);
  std::string_view hostname = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Failf("missing ']' in host");
    // "[::1]:8080" gives the host name "::1" and the port "8080", while host keeps the brackets.
    hostname = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return base::Failf("invalid port \"{}\" after host", after);
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    // IPv6 needs its brackets: a bare "::1" would split into the host name ":" and the port "1".
    hostname = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  // Only digits are asked for, so "gate:" passes with an empty port.
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return base::Failf("invalid port \":{}\" after host", port);
  u.hostname = std::string(hostname);
  u.port = std::string(port);
  return u;
}

}  // namespace lumrik::systemproxy
