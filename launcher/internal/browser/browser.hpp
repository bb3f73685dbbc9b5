// Starting the product's Chromium build and controlling the running process: its exit
// signal with the stored outcome, forced termination and the graceful close.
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

namespace lumrik::base {
class Process;
}

namespace lumrik::browser {

inline constexpr std::chrono::milliseconds gracefulCloseTimeout{10000};
inline constexpr int forcedTerminationExitCode = 1;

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
  std::chrono::milliseconds close_timeout_ = gracefulCloseTimeout;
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

// The child's environment: the launcher's own entries ("NAME=value") with each extra
// variable set (name trimmed; empty names and names holding "=" skipped).
std::vector<std::string> launchEnvironment(const std::vector<std::string>& current,
                                           const std::map<std::string, std::string>& extra);

// The Windows command line of a switch list, split back exactly by CommandLineToArgvW.
std::string windowsCommandLine(const std::vector<std::string>& args);
std::string windowsEscapeArg(std::string_view arg);

// Displays for window placement.
struct Display {
  int X = 0, Y = 0, Width = 0, Height = 0;
  bool Primary = false;
};
struct Point {
  int X = 0, Y = 0;
};
// The system's displays and cursor. POSIX has one primary 1920x1080 display at the
// origin and no cursor position.
std::vector<Display> GetDisplays();
std::optional<Point> GetCursorPosition();

// Appends "--window-position=" so that a window of the list's "--window-size=" opens
// centred on the chosen display (index -1: the display under the cursor).
std::vector<std::string> AppendCenterWindowArgs(std::vector<std::string> args, bool enabled,
                                                std::optional<std::int64_t> display_index);
std::vector<std::string> AppendCenterWindowArgsOn(std::vector<std::string> args, bool enabled,
                                                  std::optional<std::int64_t> display_index,
                                                  const std::vector<Display>& displays,
                                                  std::optional<Point> cursor);

}  // namespace lumrik::browser
