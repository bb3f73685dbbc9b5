// URL parsing and escaping with the rules of Go's net/url, which the product's address
// checks and the cloud's query strings follow: scheme lower-cased, user information,
// host with optional port (IPv6 in brackets), path unescaped, raw query, fragment,
// opaque form for "scheme:rest" without "//".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace lumrik::base::url {

struct UserInfo {
  std::string username;
  std::optional<std::string> password;
  // "user" or "user:password", escaped for the authority.
  std::string String() const;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x" keeps "x" here
  std::optional<UserInfo> user;
  std::string host;          // "host" or "host:port"; IPv6 literals keep their brackets
  std::string path;          // unescaped
  std::string raw_path;      // the escaped form when it differs from the default encoding
  bool omit_host = false;    // "scheme:/path": no "//"
  bool force_query = false;  // a trailing "?" with nothing after it
  std::string raw_query;     // without "?"
  std::string fragment;      // unescaped
  std::string raw_fragment;  // the escaped form when it differs from the default

  bool IsAbs() const { return !scheme.empty(); }
  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port digits, empty when there is none.
  std::string Port() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The URL reassembled in its canonical text form.
  std::string String() const;
};

// Parses an absolute or relative URL. Errors read like Go's:
// `parse "http://a b": invalid character " " in host name`.
Result<URL> Parse(std::string_view raw);

// Parses a query string into its keys and values, in order of appearance per key.
using Values = std::map<std::string, std::vector<std::string>>;
Result<Values> ParseQuery(std::string_view query);
// "a=1&b=2" with keys in sorted order, each value query-escaped.
std::string EncodeValues(const Values& values);

// Escapes for a query component ("+" for a space) and a path segment ("%20").
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

}  // namespace lumrik::base::url
