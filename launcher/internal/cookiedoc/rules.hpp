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

std::optional<NormalizedDomain> normalizeDomain(std::string_view domain);
std::optional<std::string> normalizeDNSHost(std::string_view host);
std::optional<std::string> normalizeURLHost(std::string_view host);
std::optional<std::string> normalizeTopLevelSite(std::string_view site);
std::optional<std::string> normalizeCookiePath(std::string_view path);

// Canonical dotted-decimal IPv4 (four numbers 0-255, no leading zeros).
bool isCanonicalIPv4(std::string_view s);

}  // namespace lumrik::cookiedoc
