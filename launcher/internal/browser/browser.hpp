// Starting the product's Chromium build and controlling the running process (its exit
// signal with the stored outcome, forced termination and the graceful close), starting an
// environment's browser with its runtime configuration, and the desktop services around
// browser windows: focus, external pages and window placement.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"
#include "launcher/internal/monitorlayout/monitorlayout.hpp"
#include "launcher/internal/plugins/plugins.hpp"

namespace lumrik::base {
class Process;
}

namespace lumrik::browser {

inline constexpr std::chrono::milliseconds kGracefulCloseTimeout{10000};
inline constexpr int kForcedTerminationExitCode = 1;

// One started Chromium process, shared by all its holders.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int PID() const { return pid_; }
  // Raised once the process has ended; the outcome is stored before.
  const base::Signal& Done();
  // Blocks until the exit. None for exit code 0, "chromium exited with code %d" for any
  // other code, or the system's error when the exit cannot be read.
  base::Result<> Wait();
  // Forced termination (exit code 1); nothing once the process has ended.
  base::Result<> Stop();
  // Asks the browser's windows to close and waits up to the close timeout (or ctx's end)
  // for the exit; never terminates.
  base::Result<> CloseContext(const base::Context& ctx);
  base::Result<> Close() { return CloseContext(base::Context::Background()); }

  // Shorter waits for tests.
  void SetGracefulCloseTimeout(std::chrono::milliseconds timeout) { close_timeout_ = timeout; }

  struct Access;

 private:
  friend struct Access;
  Process(std::unique_ptr<base::Process> child, int pid);

  std::unique_ptr<base::Process> child_;
  int pid_;
  std::once_flag wait_once_;
  base::Signal done_;
  std::optional<base::Error> wait_err_;  // written before done_ is raised
  base::Signal::Subscription exit_watch_;
  std::atomic<bool> forced_{false};
  std::chrono::milliseconds close_timeout_ = kGracefulCloseTimeout;
};

// The one operation through which the rest of the system starts browsers.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual base::Result<std::shared_ptr<Process>> Start(const std::vector<std::string>& args) = 0;
};

// Starts the executable with the switch list (after the privilege rule), the
// executable's folder as working directory and the extra variables added to the
// launcher's environment for the child alone.
base::Result<std::shared_ptr<Process>> Start(std::string_view chromium_path,
                                             const std::vector<std::string>& args,
                                             const std::map<std::string, std::string>& environment);

class ChromiumLauncher final : public Launcher {
 public:
  std::string Executable;
  std::map<std::string, std::string> Environment;

  base::Result<std::shared_ptr<Process>> Start(const std::vector<std::string>& args) override {
    return browser::Start(Executable, args, Environment);
  }
};

std::unique_ptr<ChromiumLauncher> NewChromiumLauncher(
    std::string executable, std::map<std::string, std::string> environment);

// Appends "--window-position=" so that a window of the list's "--window-size=" opens
// centred on the chosen display (index -1: the display under the cursor).
std::vector<std::string> AppendCenterWindowArgs(std::vector<std::string> args, bool enabled,
                                                std::optional<std::int64_t> display_index);
std::vector<std::string> AppendCenterWindowArgsOn(
    std::vector<std::string> args, bool enabled, std::optional<std::int64_t> display_index,
    const std::vector<monitorlayout::Display>& displays,
    std::optional<monitorlayout::Point> cursor);

// ---- Environment browsers --------------------------------------------------------

inline constexpr std::chrono::milliseconds kEnvironmentProcessCleanupTimeout{5000};

// Time limits replaced by tests.
struct EnvironmentStartOptions {
  std::optional<std::chrono::milliseconds> exchange_timeout;  // the pipe's deadline
  std::chrono::milliseconds cleanup_timeout = kEnvironmentProcessCleanupTimeout;
};

// What an environment start gives. A process without an error has applied the
// configuration; a process with an error outlived its stop after a failed exchange and
// is the caller's to stop; no process needs no clean-up.
struct EnvironmentStart {
  std::shared_ptr<Process> process;
  std::optional<plugins::LoadResult> plugin_result;
  std::optional<base::Error> error;
};

// Starts an environment's browser with "--ep=" and hands it `config` (and the manifest)
// over the configuration pipe; only the started browser may take it.
EnvironmentStart StartEnvironment(const base::Context& ctx, Launcher* launcher,
                                  const std::vector<std::string>& args, std::string_view config,
                                  const EnvironmentStartOptions& options = {});
EnvironmentStart StartEnvironmentWithPlugins(const base::Context& ctx, Launcher* launcher,
                                             const std::vector<std::string>& args,
                                             std::string_view config, plugins::Manifest manifest,
                                             const EnvironmentStartOptions& options = {});

// ---- Focus and external pages ------------------------------------------------------

inline constexpr std::chrono::milliseconds kFocusPollInterval{100};
inline constexpr std::chrono::milliseconds kExternalPageFocusTimeout{3000};

// Waits up to `limit` for the process's main window (visible, without owner) and brings
// it to the front; best effort, nothing reported.
void FocusWindowForProcess(int pid, std::chrono::milliseconds limit);

// Opens pages in the user's default browser and focuses the browser that the shell
// started for them. Owns its focus tasks and joins them when destroyed.
class ExternalPageOpener {
 public:
  ExternalPageOpener();
  ~ExternalPageOpener();
  ExternalPageOpener(const ExternalPageOpener&) = delete;
  ExternalPageOpener& operator=(const ExternalPageOpener&) = delete;

  // Only an absolute HTTP or HTTPS address without blanks or control characters is
  // handed to the shell, and in its serialised form.
  base::Result<> Open(std::string_view address);

  struct Tasks;

 private:
  std::unique_ptr<Tasks> tasks_;
};

// Open on the opener of the whole run.
base::Result<> OpenExternalURL(std::string_view address);

}  // namespace lumrik::browser
