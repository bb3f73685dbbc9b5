// The settings as WinHTTP reports them, the selection rules over them, and the
// platform layer that reads and watches them (WinHTTP and the registry on Windows, a
// settings file or the proxy environment variables on POSIX).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"
#include "launcher/internal/systemproxy/systemproxy.hpp"

namespace lumrik::systemproxy {

struct currentWindowsProxyConfig {
  bool autoDetect = false;
  std::string autoURL;      // the PAC script address
  std::string proxy;        // the static proxy list
  std::string proxyBypass;  // the bypass list
  friend bool operator==(const currentWindowsProxyConfig&,
                         const currentWindowsProxyConfig&) = default;
};

struct windowsProxyEntry {
  std::string destinationScheme;  // lower case; empty serves every scheme
  std::string address;
  friend bool operator==(const windowsProxyEntry&, const windowsProxyEntry&) = default;
};

// What an automatic resolution answered.
struct windowsAutoProxyResult {
  std::uint32_t accessType = 0;
  std::string proxy;
  std::string proxyBypass;
};

// The system error code of a failed platform call, kept on the error so callers can
// test for particular codes.
struct SystemErrorCode {
  std::uint32_t code = 0;
};
std::optional<std::uint32_t> systemErrorCode(const base::Error& err);

inline constexpr std::uint32_t errorFileNotFound = 2;
inline constexpr std::uint32_t winHTTPAccessTypeNoProxy = 1;
inline constexpr std::uint32_t winHTTPAccessTypeNamedProxy = 3;
inline constexpr std::uint32_t winHTTPAutoProxyAutoDetect = 1;
inline constexpr std::uint32_t winHTTPAutoProxyConfigURL = 2;
inline constexpr std::uint32_t winHTTPErrorAutoProxyService = 12178;
inline constexpr std::uint32_t winHTTPErrorAutodetectFailed = 12180;
inline constexpr int winHTTPProxyResolutionTimeoutMS = 5000;

// "%s: %w" with the system error reachable, or "%s failed" without a code.
base::Error windowsProxyCallError(std::string_view operation, std::uint32_t code,
                                  std::string_view systemText);

// ---- Selection (shared by every platform) -----------------------------------------

using ConfigReader = std::function<base::Result<currentWindowsProxyConfig>()>;
using AutoResolver = std::function<base::Result<windowsAutoProxyResult>(
    std::string_view url, const currentWindowsProxyConfig&)>;

// The body of ForRequest over a settings reader and an automatic resolver.
ProxyResult resolve(const Request& request, const ConfigReader& read,
                    const AutoResolver& automatic);

ProxyResult windowsProxyURL(std::string_view requestURL, std::string_view proxyList,
                            std::string_view bypassList);
std::vector<windowsProxyEntry> parseWindowsProxyEntries(std::string_view list);
ProxyResult parseWindowsProxyURL(const windowsProxyEntry& entry);
bool windowsProxyBypassed(std::string_view requestURL, std::string_view bypassList);
bool windowsProxyPatternMatches(std::string_view pattern, std::string_view name);

// ---- Watch (shared) -------------------------------------------------------------------

// The change notification: armed once opened; Wait reports what ended the wait.
class windowsProxyNotification {
 public:
  enum class WaitResult { signaled, timeout, failed };
  virtual ~windowsProxyNotification() = default;
  // Waits for a change for at most `limit`, or until ctx ends (reported as timeout).
  virtual WaitResult Wait(const base::Context& ctx, std::chrono::milliseconds limit) = 0;
  virtual bool Arm() = 0;
};

struct WatchDeps {
  ConfigReader read;  // readWindowsProxySettings
  std::function<std::unique_ptr<windowsProxyNotification>()> openNotification;
  std::chrono::milliseconds interval{1000};
};

void watchWith(const base::Context& ctx, const std::function<void()>& changed,
               const WatchDeps& deps);

// ---- Platform ---------------------------------------------------------------------------

base::Result<currentWindowsProxyConfig> readCurrentWindowsProxyConfig();
// As above, but a user without any proxy settings gives empty settings.
base::Result<currentWindowsProxyConfig> readWindowsProxySettings();
base::Result<windowsAutoProxyResult> resolveWindowsAutoProxy(std::string_view url,
                                                             const currentWindowsProxyConfig& cfg);
// Nullptr when the notification cannot be opened: the watch then polls.
std::unique_ptr<windowsProxyNotification> newWindowsProxyNotification();

}  // namespace lumrik::systemproxy
