/*
 * Cleans text in passes over the whole string: addresses are found and rewritten first, then two
 * regular expressions run over that result. Shortening is separate and redacts nothing itself.
 */
#include "base/redact.hpp"

#include <algorithm>
#include <regex>

#include "base/text.hpp"
#include "base/url.hpp"

namespace lumrik::base::redact {

namespace {

bool SchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}
bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The run without the user information of its authority, byte for byte otherwise.
std::string WithoutUserInfo(std::string_view run, std::size_t authority) {
  // An '@' after the first '/', '?' or '#' belongs to the path or later and is left alone.
  const std::size_t end = std::min(run.find_first_of("/?#", authority), run.size());
  // The last '@' counts, so "u:p@q@host" keeps only "host".
  const std::size_t at = run.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(run);
  return std::string(run.substr(0, authority)) + std::string(run.substr(at + 1));
}

// Every "scheme://" run (any scheme, any letter case) up to white space or a quote loses
// its user information; http and https addresses also lose query and fragment.
std::string RedactURLs(std::string_view text) {
  std::string out;
  std::size_t copied = 0, search = 0;
  for (;;) {
    const std::size_t sep = text.find("://", search);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep;
    while (start > copied && SchemeChar(text[start - 1])) --start;
    while (start < sep && !Letter(text[start])) ++start;
    std::size_t end = text.find_first_of(" \t\n\v\f\r\"'", sep);
    if (end == std::string_view::npos) end = text.size();
    search = end;
    // copied stays where it was, so a later append still writes this run unchanged.
    if (start == sep) continue;  // no scheme before "://"
    out.append(text.substr(copied, start - copied));
    copied = end;
    const std::string_view run = text.substr(start, end - start);
    auto parsed = url::Parse(run);
    if (!parsed) {
      out += WithoutUserInfo(run, sep - start + 3);
      continue;
    }
    parsed->user.reset();
    if (parsed->scheme == "http" || parsed->scheme == "https") {
      parsed->raw_query.clear();
      parsed->force_query = false;
      parsed->fragment.clear();
      parsed->raw_fragment.clear();
    }
    out += parsed->String();
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

}  // namespace

std::string Sanitize(std::string_view text) {
  // The optional "Bearer" or "Basic" goes with the value: "Authorization: Bearer abc" becomes
  // "Authorization: [REDACTED]".
  static const std::regex authorization(
      R"((authorization\s*[:=]\s*)(?:(?:bearer|basic)\s+)?[^\s,;]+)",
      std::regex::ECMAScript | std::regex::icase);
  // A quoted value is taken whole, spaces included; a bare one ends at white space, a comma or a
  // semicolon. The separator is rewritten too: password: "a b" becomes password=[REDACTED].
  static const std::regex assignment(
      R"(\b(x[-_]api[-_]key|api[_-]?key|access[_-]?token|refresh[_-]?token|auth[_-]?token|session[_-]?token|id[_-]?token|client[_-]?secret|private[_-]?key|password|passwd|passphrase|secret|token|set-cookie|cookie)\s*[:=]\s*(?:"[^"]*"|'[^']*'|[^\s,;]+))",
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
    // Reached only while text remains, so "abc" with a limit of 3 comes back whole and with 2
    // becomes "ab…".
    if (runes == max_runes) return std::string(text.substr(0, offset)) + "\u2026";
    // At least one byte per step, so the loop ends even if a width of 0 is reported.
    offset += std::max<std::size_t>(text::DecodeRune(text.substr(offset)).width, 1);
  }
  return std::string(text);
}

}  // namespace lumrik::base::redact
