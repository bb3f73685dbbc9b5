// What the browser package needs of the operating system.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "launcher/internal/browser/browser.hpp"

namespace lumrik::browser {

std::shared_ptr<Process> WrapChild(std::unique_ptr<base::Process> child);

namespace platform {
// The launcher's own environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();
// Asks the browser to close as a user closing its windows would; ErrProcessDone once it
// has ended.
base::Result<> RequestClose(base::Process& child);
// The stored outcome of an ended process; `forced` when Stop terminated it.
std::optional<base::Error> ExitOutcome(const std::optional<base::ExitStatus>& status, bool forced);

// Windows' handle of a top-level window, as a number.
using WindowHandle = std::uint64_t;
// Lets `pid` (or any process, for asfwAny) take the foreground; best effort.
inline constexpr int kAnyProcess = -1;
void AllowSetForegroundWindow(int pid);
// The first main window (visible, without owner) of pid in the system's window order.
std::optional<WindowHandle> FindTopLevelWindowByPID(int pid);
// Restores, raises and activates the window; best effort.
void FocusWindow(WindowHandle window);

// A process that the shell started to show a page; held open until its focusing ends,
// so that its process ID cannot be reused meanwhile.
class ShellProcess {
 public:
  virtual ~ShellProcess() = default;
  virtual int PID() const = 0;
  // Keeps it until it ends or `ctx` does (POSIX: the child is ours until then).
  virtual void Release(const base::Context& ctx) = 0;
};
// Hands the address to the default browser. None when the page went to a running
// browser without a new process.
base::Result<std::unique_ptr<ShellProcess>> ShellOpen(const std::string& address);
}  // namespace platform

}  // namespace lumrik::browser
