// Chromium's canonical forms for cookie domains, paths and partition sites. Each rule
// gives nullopt when it refuses its input; the caller names the field.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumrik::cookiedoc {

struct NormalizedDomain {
  std::string domain;
  bool hostOnly = true;
};

std::optional<NormalizedDomain> NormalizeDomain(std::string_view domain);
std::optional<std::string> NormalizeDNSHost(std::string_view host);
std::optional<std::string> NormalizeURLHost(std::string_view host);
std::optional<std::string> NormalizeTopLevelSite(std::string_view site);
std::optional<std::string> NormalizeCookiePath(std::string_view path);

// Canonical dotted-decimal IPv4 (four numbers 0-255, no leading zeros).
bool IsCanonicalIPv4(std::string_view s);

}  // namespace lumrik::cookiedoc
