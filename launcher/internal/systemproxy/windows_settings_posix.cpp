// POSIX stand-in of the current user's Internet Settings: a JSON settings file in the
// user's local application data folder, else the standard proxy environment variables.
// Automatic configuration (discovery and PAC scripts) is a Windows service with no
// equivalent here, so it always fails the way WinHTTP reports an unavailable service.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/wakefd.hpp"
#include "launcher/internal/systemproxy/settings_file.hpp"
#include "launcher/internal/systemproxy/windows_settings.hpp"

namespace lumrik::systemproxy {

namespace {

// Starts the text of each read error here, both those with a system code and those from JSON
// parsing.
constexpr std::string_view kReadOperation = "read current-user proxy configuration";

// The lower-case name wins, and an empty value counts as unset: with http_proxy="" and
// HTTP_PROXY="p:1" the result is "p:1".
std::string Env(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

// Builds a list in the Windows syntax so that the shared selection rules apply. http_proxy=a:1
// with ALL_PROXY=b:2 gives "http=a:1;b:2", where the entry without a key serves the schemes that
// have none of their own.
base::Result<CurrentWindowsProxyConfig> FromEnvironment() {
  std::string http = Env("http_proxy", "HTTP_PROXY");
  std::string https = Env("https_proxy", "HTTPS_PROXY");
  std::string all = Env("all_proxy", "ALL_PROXY");
  // no_proxy alone does not count as settings. This code is the one that ReadWindowsProxySettings
  // turns into empty settings.
  if (http.empty() && https.empty() && all.empty())
    return base::Fail(WindowsProxyCallError(kReadOperation, kErrorFileNotFound,
                                            "no proxy settings for the current user"));
  CurrentWindowsProxyConfig cfg;
  auto add = [&](std::string entry) {
    if (!cfg.proxy.empty()) cfg.proxy += ";";
    cfg.proxy += entry;
  };
  if (!http.empty()) add("http=" + http);
  if (!https.empty()) add("https=" + https);
  if (!all.empty()) add(all);
  cfg.proxyBypass = Env("no_proxy", "NO_PROXY");
  return cfg;
}

base::Result<CurrentWindowsProxyConfig> FromFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Passes EIO and not errno as the code: ENOENT is 2, equal to kErrorFileNotFound, and a file
  // that vanished after the existence check would pass for a user without settings.
  if (!in) return base::Fail(WindowsProxyCallError(kReadOperation, EIO, std::strerror(errno)));
  std::stringstream text;
  text << in.rdbuf();
  try {
    auto doc = nlohmann::json::parse(text.str());
    if (!doc.is_object())
      return base::Failf("{}: settings file is not a JSON object", kReadOperation);
    CurrentWindowsProxyConfig cfg;
    // A missing key gives the default, but a value of the wrong type throws and is reported as a
    // failed read.
    cfg.autoDetect = doc.value("autoDetect", false);
    cfg.autoURL = doc.value("autoConfigURL", std::string());
    cfg.proxy = doc.value("proxy", std::string());
    cfg.proxyBypass = doc.value("proxyBypass", std::string());
    return cfg;
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("{}: {}", kReadOperation, e.what());
  }
}

// Watches the directory and not the file, so a file that is created later or replaced by a rename
// is still noticed. Changes to other files there wake it too; the watch's comparison of settings
// filters those out.
class InotifyNotification final : public WindowsProxyNotification {
 public:
  static std::unique_ptr<WindowsProxyNotification> Open(const std::filesystem::path& dir) {
    // Drain reads until the queue is empty, so the descriptor must not block.
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return nullptr;
    int wd =
        inotify_add_watch(fd, dir.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                              IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
    if (wd < 0) {
      close(fd);
      return nullptr;
    }
    return std::unique_ptr<WindowsProxyNotification>(new InotifyNotification(fd));
  }
  ~InotifyNotification() override { close(fd_); }

  WaitResult Wait(const base::Context& ctx, std::chrono::milliseconds limit) override {
    // Makes the end of ctx readable as a descriptor, so that poll wakes for it before the limit.
    auto wake = base::ContextFd::Open(ctx);
    if (!wake) return WaitResult::Failed;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake->Fd(), POLLIN, 0}};
    int n = poll(fds, 2, static_cast<int>(limit.count()));
    // An interrupted wait counts as a timeout, since giving Failed would end the use of a working
    // notification.
    if (n < 0) return errno == EINTR ? WaitResult::Timeout : WaitResult::Failed;
    if (fds[0].revents & POLLIN) return Drain() ? WaitResult::Signaled : WaitResult::Failed;
    return WaitResult::Timeout;
  }

  // The watch stays armed, unless its directory went away.
  bool Arm() override { return !gone_; }

 private:
  explicit InotifyNotification(int fd) : fd_(fd) {}
  // Empties the whole queue, so a burst of events gives one signal. False means that the read
  // itself failed.
  bool Drain() {
    alignas(inotify_event) char buf[4096];
    while (true) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return n == 0 || errno == EAGAIN;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) gone_ = true;
        // Events vary in length: a 16-byte header plus len bytes of padded name, so "settings.tmp"
        // with len 16 advances p by 32.
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }
  int fd_;
  bool gone_ = false;
};

}  // namespace

// Reads the environment at each call. An empty variable counts as unset, and with none of the
// three set the path is relative to the working directory.
std::filesystem::path SettingsFilePath() {
  std::filesystem::path base;
  if (const char* v = std::getenv("LOCALAPPDATA"); v && *v) {
    base = v;
  } else if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::filesystem::path(h) / ".local" / "share";
  }
  return base / kSettingsFileName;
}

// An existing file is the only source, even if it names no proxy. The error_code overload does not
// throw: a path that cannot be checked counts as absent and the variables are used.
base::Result<CurrentWindowsProxyConfig> ReadCurrentWindowsProxyConfig() {
  auto path = SettingsFilePath();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return FromFile(path);
  return FromEnvironment();
}

base::Result<CurrentWindowsProxyConfig> ReadWindowsProxySettings() {
  auto cfg = ReadCurrentWindowsProxyConfig();
  if (!cfg && SystemErrorCodeOf(cfg.error()) == kErrorFileNotFound)
    return CurrentWindowsProxyConfig{};
  return cfg;
}

// Picks the code by source, because Resolve lets failed discovery end in a direct connection but
// reports a failed script address when there is no static list. With both configured, the script's
// code is given.
base::Result<WindowsAutoProxyResult> ResolveWindowsAutoProxy(std::string_view,
                                                             const CurrentWindowsProxyConfig& cfg) {
  std::uint32_t code =
      cfg.autoURL.empty() ? kWinHTTPErrorAutodetectFailed : kWinHTTPErrorAutoProxyService;
  return base::Fail(WindowsProxyCallError("resolve Windows automatic proxy", code,
                                          "automatic proxy configuration is not available"));
}

// Covers the settings file only; a change of the environment variables raises no event.
std::unique_ptr<WindowsProxyNotification> NewWindowsProxyNotification() {
  return InotifyNotification::Open(SettingsFilePath().parent_path());
}

}  // namespace lumrik::systemproxy
