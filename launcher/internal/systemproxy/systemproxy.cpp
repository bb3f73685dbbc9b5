/*
 * Decides which proxy a request URL uses under the Windows proxy settings, and watches those
 * settings for changes. Resolve tries automatic configuration first and falls back to the static
 * proxy list. Either list goes to WindowsProxyURL, which applies the bypass rules, picks an entry
 * by scheme and builds its URL. An empty result means a direct connection and is not an error. The
 * settings reader, automatic resolver and change notification are passed in as functions;
 * ForRequest and WatchChanges supply the system ones.
 */
#include "launcher/internal/systemproxy/systemproxy.hpp"

#include <algorithm>
#include <cctype>

#include "base/text.hpp"
#include "launcher/internal/systemproxy/proxyurl.hpp"
#include "launcher/internal/systemproxy/windows_settings.hpp"

namespace lumrik::systemproxy {

namespace {

std::string_view Trim(std::string_view s) { return base::text::TrimSpace(s); }
std::string Lower(std::string_view s) { return base::text::ToLowerASCII(s); }
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits at any of `seps` and white space; runs of separators give no empty fields.
std::vector<std::string_view> Fields(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto is_sep = [&](char c) { return IsSpace(c) || seps.find(c) != std::string_view::npos; };
  while (i < s.size()) {
    while (i < s.size() && is_sep(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_sep(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Go's path.Match rules; nullopt for a malformed pattern.
std::optional<bool> MatchClass(std::string_view& p, char c) {
  // p starts after '['.
  bool negate = false;
  if (!p.empty() && p[0] == '^') {
    negate = true;
    p.remove_prefix(1);
  }
  bool matched = false;
  bool first = true;
  while (true) {
    if (p.empty()) return std::nullopt;
    // A ']' right after the opening does not close the class. It goes on to take, which refuses
    // it, so "[]" and "[^]" are malformed.
    if (p[0] == ']' && !first) {
      p.remove_prefix(1);
      break;
    }
    first = false;
    // Reads one end of a range. A bare '-' or ']' is refused; a backslash makes either one an
    // ordinary character.
    auto take = [&]() -> std::optional<char> {
      if (p.empty() || p[0] == '-' || p[0] == ']') return std::nullopt;
      if (p[0] == '\\') {
        p.remove_prefix(1);
        if (p.empty()) return std::nullopt;
      }
      char ch = p[0];
      p.remove_prefix(1);
      return ch;
    };
    auto lo = take();
    if (!lo) return std::nullopt;
    char hi = *lo;
    if (!p.empty() && p[0] == '-') {
      p.remove_prefix(1);
      auto h = take();
      if (!h) return std::nullopt;
      hi = *h;
    }
    // The loop goes on after a hit because p must end up behind the closing bracket, where the
    // caller continues. For "[a-cx]" and 'b' the range a to c matches, and "x]" is still consumed.
    if (*lo <= c && c <= hi) matched = true;
  }
  return matched != negate;
}

bool ValidPattern(std::string_view p) {
  while (!p.empty()) {
    char c = p[0];
    p.remove_prefix(1);
    if (c == '\\') {
      if (p.empty()) return false;
      p.remove_prefix(1);
    } else if (c == '[') {
      // Only the form matters here: the test asks whether a result exists, not whether the
      // character matched.
      if (!MatchClass(p, '\0')) return false;
    }
  }
  return true;
}

// Matches a well-formed pattern against the whole of name.
bool Match(std::string_view p, std::string_view name) {
  while (!p.empty()) {
    char pc = p[0];
    if (pc == '*') {
      p.remove_prefix(1);
      // Every split point that stays within one path segment.
      for (std::size_t i = 0;; ++i) {
        // The shortest stretch is tried first. For "*.lan" and "nas.lan" the rest ".lan" fails at
        // offsets 0 to 2 and matches at 3.
        if (Match(p, name.substr(i))) return true;
        if (i >= name.size() || name[i] == '/') return false;
      }
    }
    if (name.empty()) return false;
    char c = name[0];
    if (pc == '?') {
      if (c == '/') return false;
      p.remove_prefix(1);
    } else if (pc == '[') {
      p.remove_prefix(1);
      if (!MatchClass(p, c).value_or(false)) return false;
    } else {
      if (pc == '\\') {
        p.remove_prefix(1);
        // A character surely follows the backslash, because the caller has run ValidPattern first.
        pc = p[0];
      }
      if (pc != c) return false;
      p.remove_prefix(1);
    }
    name.remove_prefix(1);
  }
  // The pattern must use up the whole name: "nas" does not match "nas2".
  return name.empty();
}

}  // namespace

std::optional<std::uint32_t> SystemErrorCodeOf(const base::Error& err) {
  if (const auto* code = err.As<SystemErrorCode>()) return code->code;
  return std::nullopt;
}

base::Error WindowsProxyCallError(std::string_view operation, std::uint32_t code,
                                  std::string_view systemText) {
  // Without a code no detail is attached, so SystemErrorCodeOf finds nothing and Resolve cannot
  // take the failure for a known one.
  if (code == 0) return base::Errorf("{} failed", operation);
  return base::Error::WithCause(
      fmt::format("{}: {}", operation, systemText),
      base::Error(std::string(systemText)).WithDetail(SystemErrorCode{code}));
}

bool WindowsProxyPatternMatches(std::string_view pattern, std::string_view name) {
  if (name == pattern) return true;
  if (pattern.starts_with(".") && name.ends_with(pattern)) return true;
  // Validation comes first since Match may stop at a mismatch before it reaches a malformed part;
  // a malformed pattern matches nothing beyond the literal comparisons above.
  return ValidPattern(pattern) && Match(pattern, name);
}

bool WindowsProxyBypassed(std::string_view requestURL, std::string_view bypassList) {
  auto u = ParseProxyURL(requestURL);
  if (!u) return false;
  std::string host = Lower(Trim(u->hostname));
  if (host.empty()) return false;
  std::string hostPort = Lower(Trim(u->host));
  for (std::string_view field : Fields(bypassList, ";,")) {
    std::string rule = Lower(Trim(field));
    if (rule.empty()) continue;
    if (rule == "<local>") {
      // Local means a host name without a dot: "nas" is bypassed, "nas.lan" is not.
      if (host.find('.') == std::string::npos) return true;
      continue;
    }
    // No implicit loopback bypass exists in this function, so the token has nothing to switch off.
    if (rule == "<-loopback>") continue;
    if (rule.find("://") != std::string::npos) {
      auto ru = ParseProxyURL(rule);
      if (ru && !ru->host.empty()) rule = ru->host;
    }
    // Trying both forms lets "nas" cover every port, while "nas:8080" covers only that one.
    if (WindowsProxyPatternMatches(rule, host) || WindowsProxyPatternMatches(rule, hostPort))
      return true;
  }
  return false;
}

std::vector<WindowsProxyEntry> ParseWindowsProxyEntries(std::string_view list) {
  std::vector<WindowsProxyEntry> out;
  for (std::string_view field : Fields(list, ";")) {
    field = Trim(field);
    // The word is dropped rather than ending the list, so entries after it can still be chosen.
    if (Lower(field) == "direct") continue;
    WindowsProxyEntry e;
    // "https=gate:8443" serves https requests only; a plain "gate:8080" keeps an empty scheme and
    // serves as the general entry.
    if (auto eq = field.find('='); eq != std::string_view::npos) {
      e.destinationScheme = Lower(Trim(field.substr(0, eq)));
      e.address = std::string(Trim(field.substr(eq + 1)));
    } else {
      e.address = std::string(field);
    }
    if (!e.address.empty()) out.push_back(std::move(e));
  }
  return out;
}

ProxyResult ParseWindowsProxyURL(const WindowsProxyEntry& entry) {
  std::string address(Trim(entry.address));
  if (address.empty()) return std::nullopt;
  std::string text = address;
  if (address.find("://") == std::string::npos) {
    bool socks = entry.destinationScheme == "socks" || entry.destinationScheme == "socks5";
    text = (socks ? "socks5://" : "http://") + address;
  }
  auto u = ParseProxyURL(text);
  if (!u)
    return base::Fail(
        base::WrapF(u.error(), "parse Windows system proxy {}", base::text::Quote(address)));
  if (u->host.empty())
    return base::Failf("parse Windows system proxy {}: host is required",
                       base::text::Quote(address));
  return text;
}

ProxyResult WindowsProxyURL(std::string_view requestURL, std::string_view proxyList,
                            std::string_view bypassList) {
  if (WindowsProxyBypassed(requestURL, bypassList)) return std::nullopt;
  auto entries = ParseWindowsProxyEntries(proxyList);
  std::string scheme;
  if (auto u = ParseProxyURL(requestURL)) scheme = Lower(Trim(u->scheme));
  for (const std::string& want :
       {scheme, std::string(), std::string("socks"), std::string("socks5")}) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const WindowsProxyEntry& e) { return e.destinationScheme == want; });
    // The first entry found decides. If its address is unusable the caller gets the error, and
    // later entries are not tried.
    if (it != entries.end()) return ParseWindowsProxyURL(*it);
  }
  return std::nullopt;
}

ProxyResult Resolve(const Request& request, const ConfigReader& read,
                    const AutoResolver& automatic) {
  if (request.url.empty()) return std::nullopt;
  auto cfg = read();
  if (!cfg) {
    // Missing settings mean that no proxy is configured, so the request goes direct.
    if (SystemErrorCodeOf(cfg.error()) == kErrorFileNotFound) return std::nullopt;
    return base::Fail(cfg.error());
  }
  bool staticEmpty = Trim(cfg->proxy).empty();
  if (cfg->autoDetect || !cfg->autoURL.empty()) {
    // A successful automatic answer is final, even when it says direct; the static proxy is used
    // only if this call fails.
    auto result = automatic(request.url, *cfg);
    if (result) {
      if (result->accessType == kWinHTTPAccessTypeNoProxy) return std::nullopt;
      if (result->accessType != kWinHTTPAccessTypeNamedProxy && Trim(result->proxy).empty())
        return std::nullopt;
      return WindowsProxyURL(request.url, result->proxy, result->proxyBypass);
    }
    auto code = SystemErrorCodeOf(result.error());
    bool detectionFailed =
        code == kWinHTTPErrorAutoProxyService || code == kWinHTTPErrorAutodetectFailed;
    // With detection alone switched on, finding nothing is an ordinary outcome and means direct.
    // An explicit configuration URL makes the same failure a reported error.
    if (cfg->autoURL.empty() && staticEmpty && detectionFailed) return std::nullopt;
    // If a static proxy exists, the automatic failure is dropped and the static list below takes
    // over.
    if (staticEmpty) return base::Fail(result.error());
  }
  return WindowsProxyURL(request.url, cfg->proxy, cfg->proxyBypass);
}

void WatchWith(const base::Context& ctx, const std::function<void()>& changed,
               const WatchDeps& deps) {
  // Opened before the first read, so that a change falling between the two steps can still be
  // signaled.
  std::unique_ptr<WindowsProxyNotification> notification = deps.openNotification();
  auto first = deps.read();
  CurrentWindowsProxyConfig reference = first ? *first : CurrentWindowsProxyConfig{};
  // With no first reading to compare against, the next successful read is reported as a change
  // even if it equals the default values.
  bool failed = !first;
  while (true) {
    if (notification) {
      switch (notification->Wait(ctx, deps.interval)) {
        case WindowsProxyNotification::WaitResult::Signaled:
          // Armed again before the settings are read below, so a change during that read can raise
          // a new signal. If arming fails, the loop turns to plain polling.
          if (!notification->Arm()) notification.reset();
          break;
        case WindowsProxyNotification::WaitResult::Timeout:
          // A timeout still leads to a read, so a missed notification delays the report by about
          // one interval.
          break;
        case WindowsProxyNotification::WaitResult::Failed:
          // This round reads at once; later rounds sleep for the interval instead of waiting on
          // the notification.
          notification.reset();
          break;
      }
    } else if (!base::SleepFor(ctx, deps.interval)) {
      return;
    }
    // The wait has no result of its own for cancellation, so the context is checked here before
    // another read or callback.
    if (ctx.Err()) return;
    auto current = deps.read();
    // The reference survives a failed read, so settings that come back unchanged cause no
    // callback.
    if (!current) continue;
    // Waking up proves nothing by itself; only a value that differs from the last one seen is
    // reported.
    if (failed || *current != reference) {
      reference = *current;
      failed = false;
      changed();
    }
  }
}

ProxyResult ForRequest(const Request& request) {
  return Resolve(request, ReadCurrentWindowsProxyConfig, ResolveWindowsAutoProxy);
}

void WatchChanges(const base::Context& ctx, const std::function<void()>& changed) {
  WatchWith(ctx, changed, WatchDeps{ReadWindowsProxySettings, NewWindowsProxyNotification});
}

}  // namespace lumrik::systemproxy
