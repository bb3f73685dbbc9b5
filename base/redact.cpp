#include "base/redact.hpp"

#include <algorithm>
#include <regex>

#include "base/text.hpp"
#include "base/url.hpp"

namespace lumrik::base::redact {

namespace {

std::string RedactURLs(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t http = text.find("http://", at), https = text.find("https://", at);
    const std::size_t start = std::min(http, https);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t\n\v\f\r\"'", start);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(at, start - at));
    const std::string_view run = text.substr(start, end - start);
    if (auto parsed = url::Parse(run)) {
      parsed->user.reset();
      parsed->raw_query.clear();
      parsed->force_query = false;
      parsed->fragment.clear();
      parsed->raw_fragment.clear();
      out += parsed->String();
    } else {
      out.append(run);
    }
    at = end;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

}  // namespace

std::string Sanitize(std::string_view text) {
  static const std::regex authorization(
      R"((authorization\s*[:=]\s*)(?:(?:bearer|basic)\s+)?[^\s,;]+)",
      std::regex::ECMAScript | std::regex::icase);
  static const std::regex assignment(
      R"(\b(x-api-key|api[_-]?key|access[_-]?token|refresh[_-]?token|token|set-cookie|cookie)\s*[:=]\s*(?:"[^"]*"|'[^']*'|[^\s,;]+))",
      std::regex::ECMAScript | std::regex::icase);
  std::string out = RedactURLs(text);
  out = std::regex_replace(out, authorization, "$1[REDACTED]");
  return std::regex_replace(out, assignment, "$1=[REDACTED]");
}

std::string Truncate(std::string_view text, std::size_t max_runes) {
  text = text::TrimSpace(text);
  if (max_runes == 0) return {};
  std::size_t offset = 0;
  for (std::size_t runes = 0; offset < text.size(); ++runes) {
    if (runes == max_runes) return std::string(text.substr(0, offset)) + "\u2026";
    offset += std::max<std::size_t>(text::DecodeRune(text.substr(offset)).width, 1);
  }
  return std::string(text);
}

}  // namespace lumrik::base::redact
