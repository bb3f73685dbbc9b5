// Address splitting with the usual web rules (scheme, authority, path, query, fragment),
// enough for the checks on addresses that the cloud hands out and for building cloud
// request addresses. Kept here until the shared URL module offers the same.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace lumrik::plugins {

struct URLParts {
  std::string scheme;          // as written
  bool has_authority = false;  // "//" followed
  bool has_user = false;       // user information present (even empty)
  std::string user;            // user information as written
  std::string host;            // host and port as written
  std::string hostname;        // host without port and brackets
  std::string port;
  std::string path;        // as written (still escaped)
  bool has_query = false;  // "?" present
  std::string raw_query;
  bool has_fragment = false;  // "#" present
  std::string fragment;
  bool opaque = false;  // "scheme:rest" where rest does not begin with "/"
  std::string opaque_text;

  // Formats the parts again (scheme lower-cased).
  std::string String() const;
};

// Splits an absolute or relative address; refuses control characters, spaces in the
// authority, a bad port and a bad escape, as a strict parser does.
base::Result<URLParts> SplitURL(std::string_view text);

// The rule for transfer addresses handed out by the cloud: "https" to any host, or
// "http" to localhost or a loopback address literal; never user information, a fragment
// or an opaque form. Gives "invalid" for a malformed address and "unsafe" for one that
// breaks the scheme rule, so callers can word each.
enum class TransferURLVerdict { kOK, kInvalid, kUnsafe };
TransferURLVerdict CheckTransferURL(std::string_view text);

}  // namespace lumrik::plugins
