// The current user's proxy settings through WinHTTP, and their change notification
// through the registry. Both libraries are bound by name at first use, from the system
// directory only, so no library planted beside the program is loaded.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <mutex>

#include "base/win32_text.hpp"
#include "launcher/internal/systemproxy/windows_settings.hpp"

namespace lumrik::systemproxy {

namespace {

// The WinHTTP records, laid out as WinHTTP defines them.
struct winHTTPCurrentUserIEProxyConfig {
  BOOL autoDetect;
  // WinHTTP allocates these three strings and leaves them to the caller, who frees them with
  // GlobalFree; one that is not set stays null.
  LPWSTR autoConfigURL;
  LPWSTR proxy;
  LPWSTR proxyBypass;
};
struct winHTTPProxyInfo {
  DWORD accessType;
  LPWSTR proxy;
  LPWSTR proxyBypass;
};
struct winHTTPAutoProxyOptions {
  DWORD flags;
  DWORD autoDetectFlags;
  LPCWSTR autoConfigURL;
  LPVOID reserved;
  DWORD reservedDWORD;
  BOOL autoLogonIfChallenged;
};

constexpr DWORD winHTTPAutoDetectTypeDHCP = 1;
constexpr DWORD winHTTPAutoDetectTypeDNSA = 2;
constexpr DWORD kRegNotifyThreadAgnostic = 0x10000000L;
constexpr wchar_t kInternetSettingsKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

using GetIEProxyConfigFn = BOOL(WINAPI*)(winHTTPCurrentUserIEProxyConfig*);
using OpenFn = void*(WINAPI*)(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD);
using SetTimeoutsFn = BOOL(WINAPI*)(void*, int, int, int, int);
using GetProxyForURLFn = BOOL(WINAPI*)(void*, LPCWSTR, winHTTPAutoProxyOptions*, winHTTPProxyInfo*);
using CloseHandleFn = BOOL(WINAPI*)(void*);
using GlobalFreeFn = HGLOBAL(WINAPI*)(HGLOBAL);

struct Bindings {
  HMODULE winHTTPDLL = nullptr;
  HMODULE kernel32SystemProxyDLL = nullptr;
  GetIEProxyConfigFn procWinHTTPGetIEProxyConfigForCurrent = nullptr;
  OpenFn procWinHTTPOpen = nullptr;
  SetTimeoutsFn procWinHTTPSetTimeouts = nullptr;
  GetProxyForURLFn procWinHTTPGetProxyForURL = nullptr;
  CloseHandleFn procWinHTTPCloseHandle = nullptr;
  GlobalFreeFn procGlobalFree = nullptr;
  // Set when loading or binding failed. The pointers above may then be null, so callers test this
  // before using one.
  std::optional<base::Error> failure;
};

// WinHTTP's own error codes have their texts in winhttp.dll rather than in the system's table, so
// that module is handed along as a source.
std::string SystemMessage(DWORD code) {
  return base::win32::SystemMessage(code, GetModuleHandleW(L"winhttp.dll"));
}

base::Error CallError(std::string_view operation) {
  // Read first, since a further API call, even one made while building the message, could
  // overwrite the thread's last error.
  DWORD code = GetLastError();
  return WindowsProxyCallError(operation, code, code ? SystemMessage(code) : "");
}

const Bindings& Bind() {
  static Bindings b;
  // The first caller binds while concurrent ones wait, and the outcome is kept: a failure is not
  // retried within the process.
  static std::once_flag once;
  std::call_once(once, [] {
    b.winHTTPDLL = LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    b.kernel32SystemProxyDLL =
        LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!b.winHTTPDLL || !b.kernel32SystemProxyDLL) {
      b.failure = CallError("load winhttp.dll");
      return;
    }
    auto get = [](HMODULE m, const char* name) {
      return reinterpret_cast<void*>(GetProcAddress(m, name));
    };
    b.procWinHTTPGetIEProxyConfigForCurrent = reinterpret_cast<GetIEProxyConfigFn>(
        get(b.winHTTPDLL, "WinHttpGetIEProxyConfigForCurrentUser"));
    b.procWinHTTPOpen = reinterpret_cast<OpenFn>(get(b.winHTTPDLL, "WinHttpOpen"));
    b.procWinHTTPSetTimeouts =
        reinterpret_cast<SetTimeoutsFn>(get(b.winHTTPDLL, "WinHttpSetTimeouts"));
    b.procWinHTTPGetProxyForURL =
        reinterpret_cast<GetProxyForURLFn>(get(b.winHTTPDLL, "WinHttpGetProxyForUrl"));
    b.procWinHTTPCloseHandle =
        reinterpret_cast<CloseHandleFn>(get(b.winHTTPDLL, "WinHttpCloseHandle"));
    b.procGlobalFree = reinterpret_cast<GlobalFreeFn>(get(b.kernel32SystemProxyDLL, "GlobalFree"));
    if (!b.procWinHTTPGetIEProxyConfigForCurrent || !b.procWinHTTPOpen ||
        !b.procWinHTTPSetTimeouts || !b.procWinHTTPGetProxyForURL || !b.procWinHTTPCloseHandle ||
        !b.procGlobalFree)
      b.failure = CallError("bind winhttp.dll");
  });
  return b;
}

std::string Narrow(const wchar_t* s) { return s ? base::win32::Narrow(s) : std::string(); }

// UTF-16 for WinHTTP; a NUL inside the text cannot be handed over.
base::Result<std::wstring> Wide(std::string_view s) {
  // WinHTTP reads up to the first NUL, so "a\0b" would silently be taken as "a"; it is refused
  // instead.
  if (s.find('\0') != std::string_view::npos) return base::Failf("invalid argument");
  return base::win32::Widen(s);
}

void freeWindowsProxyString(const Bindings& b, LPWSTR s) {
  if (s) b.procGlobalFree(s);
}

// Pairs the open registry key with an event that a change signals. One registration reports one
// change: Open makes the first, and after Signaled the caller has to call Arm again before the
// next Wait, or later changes go unseen.
class RegistryNotification final : public WindowsProxyNotification {
 public:
  static std::unique_ptr<WindowsProxyNotification> Open() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettingsKey, 0, KEY_NOTIFY, &key) !=
        ERROR_SUCCESS)
      return nullptr;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!event) {
      RegCloseKey(key);
      return nullptr;
    }
    std::unique_ptr<RegistryNotification> n(new RegistryNotification(key, event));
    if (!n->Arm()) return nullptr;
    return n;
  }
  ~RegistryNotification() override {
    // The key goes first: closing it signals an event still registered for it, so that event must
    // still be open.
    RegCloseKey(key_);
    CloseHandle(event_);
  }

  WaitResult Wait(const base::Context& ctx, std::chrono::milliseconds limit) override {
    // A second event raised when ctx ends, so the watch ends at once.
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!done) return WaitResult::Failed;
    auto sub = ctx.Done().OnSet([done] { SetEvent(done); });
    // With both signalled the lower index wins, so a change that coincides with the end of ctx is
    // still reported as Signaled.
    HANDLE handles[2] = {event_, done};
    DWORD r = WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(limit.count()));
    // Unsubscribe before closing, or a later end of ctx would call SetEvent on a closed handle.
    sub.Reset();
    CloseHandle(done);
    if (r == WAIT_OBJECT_0) return WaitResult::Signaled;
    // The end of ctx reads as Timeout, so a caller tells the two apart by looking at ctx.
    if (r == WAIT_TIMEOUT || r == WAIT_OBJECT_0 + 1) return WaitResult::Timeout;
    return WaitResult::Failed;
  }

  // Asynchronous: returns at once and leaves the signal to the event. Subkeys are watched too, and
  // both added or removed subkeys and written values count. The thread-agnostic flag keeps the
  // registration alive when the arming thread exits. Arming before the settings are read closes
  // the gap in which a change would go unreported.
  bool Arm() override {
    return RegNotifyChangeKeyValue(
               key_, TRUE,
               REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET | kRegNotifyThreadAgnostic,
               event_, TRUE) == ERROR_SUCCESS;
  }

 private:
  RegistryNotification(HKEY key, HANDLE event) : key_(key), event_(event) {}
  HKEY key_;
  HANDLE event_;
};

}  // namespace

base::Result<CurrentWindowsProxyConfig> ReadCurrentWindowsProxyConfig() {
  const Bindings& b = Bind();
  if (b.failure) return base::Fail(*b.failure);
  winHTTPCurrentUserIEProxyConfig raw{};
  if (!b.procWinHTTPGetIEProxyConfigForCurrent(&raw))
    return base::Fail(CallError("read current-user proxy configuration"));
  CurrentWindowsProxyConfig cfg;
  cfg.autoDetect = raw.autoDetect != 0;
  cfg.autoURL = Narrow(raw.autoConfigURL);
  cfg.proxy = Narrow(raw.proxy);
  cfg.proxyBypass = Narrow(raw.proxyBypass);
  freeWindowsProxyString(b, raw.autoConfigURL);
  freeWindowsProxyString(b, raw.proxy);
  freeWindowsProxyString(b, raw.proxyBypass);
  return cfg;
}

base::Result<CurrentWindowsProxyConfig> ReadWindowsProxySettings() {
  auto cfg = ReadCurrentWindowsProxyConfig();
  // File-not-found is taken to mean that the user has no stored settings, which gives a default
  // configuration rather than an error. Other errors pass through.
  if (!cfg && SystemErrorCodeOf(cfg.error()) == kErrorFileNotFound)
    return CurrentWindowsProxyConfig{};
  return cfg;
}

base::Result<WindowsAutoProxyResult> ResolveWindowsAutoProxy(std::string_view url,
                                                             const CurrentWindowsProxyConfig& cfg) {
  const Bindings& b = Bind();
  if (b.failure) return base::Fail(*b.failure);
  void* session =
      b.procWinHTTPOpen(L"Lumrik PWA Launcher", kWinHTTPAccessTypeNoProxy, nullptr, nullptr, 0);
  if (!session) return base::Fail(CallError("open WinHTTP session"));
  // Closes the session on every way out, including the early returns inside LUMRIK_TRY. It stands
  // after the null check, so it holds a valid handle.
  struct Closer {
    const Bindings& b;
    void* h;
    ~Closer() { b.procWinHTTPCloseHandle(h); }
  } closer{b, session};
  // The limit applies separately to name resolution, connecting, sending and receiving, so a whole
  // lookup can take longer than one limit.
  b.procWinHTTPSetTimeouts(session, kWinHTTPProxyResolutionTimeoutMS,
                           kWinHTTPProxyResolutionTimeoutMS, kWinHTTPProxyResolutionTimeoutMS,
                           kWinHTTPProxyResolutionTimeoutMS);

  winHTTPAutoProxyOptions options{};
  options.autoLogonIfChallenged = TRUE;
  // Declared outside the branch because options.autoConfigURL points into its buffer until the
  // lookup is done.
  std::wstring pac;
  // Both sources may be set; WinHTTP then tries detection first and the configured URL after it.
  // With neither, flags stays 0 and names no source, so cfg needs at least one.
  if (cfg.autoDetect) {
    options.flags |= kWinHTTPAutoProxyAutoDetect;
    options.autoDetectFlags = winHTTPAutoDetectTypeDHCP | winHTTPAutoDetectTypeDNSA;
  }
  if (!cfg.autoURL.empty()) {
    pac = LUMRIK_TRY(Wide(cfg.autoURL));
    options.flags |= kWinHTTPAutoProxyConfigURL;
    options.autoConfigURL = pac.c_str();
  }
  std::wstring wideURL = LUMRIK_TRY(Wide(url));
  winHTTPProxyInfo info{};
  if (!b.procWinHTTPGetProxyForURL(session, wideURL.c_str(), &options, &info))
    return base::Fail(CallError("resolve Windows automatic proxy"));
  WindowsAutoProxyResult result{info.accessType, Narrow(info.proxy), Narrow(info.proxyBypass)};
  freeWindowsProxyString(b, info.proxy);
  freeWindowsProxyString(b, info.proxyBypass);
  return result;
}

std::unique_ptr<WindowsProxyNotification> NewWindowsProxyNotification() {
  return RegistryNotification::Open();
}

}  // namespace lumrik::systemproxy
