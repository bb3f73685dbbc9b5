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

struct CurrentWindowsProxyConfig {
  bool autoDetect = false;
  std::string autoURL;      // the PAC script address
  std::string proxy;        // the static proxy list
  std::string proxyBypass;  // the bypass list
  friend bool operator==(const CurrentWindowsProxyConfig&,
                         const CurrentWindowsProxyConfig&) = default;
};

struct WindowsProxyEntry {
  std::string destinationScheme;  // lower case; empty serves every scheme
  std::string address;
  friend bool operator==(const WindowsProxyEntry&, const WindowsProxyEntry&) = default;
};

// What an automatic resolution answered.
struct WindowsAutoProxyResult {
  std::uint32_t accessType = 0;
  std::string proxy;
  std::string proxyBypass;
};

// The system error code of a failed platform call, kept on the error so callers can
// test for particular codes.
struct SystemErrorCode {
  std::uint32_t code = 0;
};
std::optional<std::uint32_t> SystemErrorCodeOf(const base::Error& err);

inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kWinHTTPAccessTypeNoProxy = 1;
inline constexpr std::uint32_t kWinHTTPAccessTypeNamedProxy = 3;
inline constexpr std::uint32_t kWinHTTPAutoProxyAutoDetect = 1;
inline constexpr std::uint32_t kWinHTTPAutoProxyConfigURL = 2;
inline constexpr std::uint32_t kWinHTTPErrorAutoProxyService = 12178;
inline constexpr std::uint32_t kWinHTTPErrorAutodetectFailed = 12180;
inline constexpr int kWinHTTPProxyResolutionTimeoutMS = 5000;

// "%s: %w" with the system error reachable, or "%s failed" without a code.
base::Error WindowsProxyCallError(std::string_view operation, std::uint32_t code,
                                  std::string_view systemText);

// ---- Selection (shared by every platform) -----------------------------------------

using ConfigReader = std::function<base::Result<CurrentWindowsProxyConfig>()>;
using AutoResolver = std::function<base::Result<WindowsAutoProxyResult>(
    std::string_view url, const CurrentWindowsProxyConfig&)>;

// The body of ForRequest over a settings reader and an automatic resolver.
ProxyResult Resolve(const Request& request, const ConfigReader& read,
                    const AutoResolver& automatic);

ProxyResult WindowsProxyURL(std::string_view requestURL, std::string_view proxyList,
                            std::string_view bypassList);
std::vector<WindowsProxyEntry> ParseWindowsProxyEntries(std::string_view list);
ProxyResult ParseWindowsProxyURL(const WindowsProxyEntry& entry);
bool WindowsProxyBypassed(std::string_view requestURL, std::string_view bypassList);
bool WindowsProxyPatternMatches(std::string_view pattern, std::string_view name);

// ---- Watch (shared) -------------------------------------------------------------------

// The change notification: armed once opened; Wait reports what ended the wait.
class WindowsProxyNotification {
 public:
  enum class WaitResult { Signaled, Timeout, Failed };
  virtual ~WindowsProxyNotification() = default;
  // Waits for a change for at most `limit`, or until ctx ends (reported as timeout).
  virtual WaitResult Wait(const base::Context& ctx, std::chrono::milliseconds limit) = 0;
  virtual bool Arm() = 0;
};

struct WatchDeps {
  ConfigReader read;  // ReadWindowsProxySettings
  std::function<std::unique_ptr<WindowsProxyNotification>()> openNotification;
  std::chrono::milliseconds interval{1000};
};

void WatchWith(const base::Context& ctx, const std::function<void()>& changed,
               const WatchDeps& deps);

// ---- Platform ---------------------------------------------------------------------------

base::Result<CurrentWindowsProxyConfig> ReadCurrentWindowsProxyConfig();
// As above, but a user without any proxy settings gives empty settings.
base::Result<CurrentWindowsProxyConfig> ReadWindowsProxySettings();
base::Result<WindowsAutoProxyResult> ResolveWindowsAutoProxy(std::string_view url,
                                                             const CurrentWindowsProxyConfig& cfg);
// Nullptr when the notification cannot be opened: the watch then polls.
std::unique_ptr<WindowsProxyNotification> NewWindowsProxyNotification();

}  // namespace lumrik::systemproxy
