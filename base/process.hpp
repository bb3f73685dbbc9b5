// Child processes, shaped after CreateProcess: an exact executable path (no search), an
// explicit argument list, environment block and working directory, a hidden window, and
// an exit code. POSIX runs each child in a process group of its own, so terminating or
// killing a child reaches everything it started.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"

namespace lumrik::base {

// Terminate or Kill of a child whose exit was already observed.
extern const Error ErrProcessDone;  // "process already finished"

struct ProcessOptions {
  std::string path;               // the executable, used as given
  std::vector<std::string> args;  // arguments after the program name
  // "NAME=value" entries; nullopt inherits the current environment.
  std::optional<std::vector<std::string>> environment;
  std::string working_dir;  // empty: the current directory
  // Windows only (there is no window to hide on POSIX): the show command of the child's
  // first window, SW_HIDE when set, else SW_SHOWNORMAL. Programs the user sees (the
  // browser's windows) clear it; helpers without a window of their own keep it.
  bool hidden_window = true;
  // The child is killed when this process ends, however it ends (a kill-on-close job
  // on Windows, a parent-death signal on POSIX).
  bool kill_on_parent_exit = false;
};

// How a child ended: an exit code, or on POSIX the signal that ended it.
struct ExitStatus {
  int code = 0;
  int signal = 0;  // non-zero when a signal ended the child; code is then -1
  bool Success() const { return code == 0 && signal == 0; }
};

// The show command passed with STARTF_USESHOWWINDOW: SW_HIDE (0) or SW_SHOWNORMAL (1).
int StartupShowCommand(const ProcessOptions& options);

// "exit status 3" or "signal: killed", the cause texts for a failed child.
std::string Describe(const ExitStatus& status);

// A started child. Destroying it kills the child (and its group) unless it has exited,
// so no child outlives its owner by accident. Safe to use from several threads.
class Process {
 public:
  // Standard input, output and error go to the null device.
  static Result<std::unique_ptr<Process>> Start(const ProcessOptions& options);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const;
  // Raised once the child's exit has been observed.
  const Signal& Exited() const;
  // The exit status once exited.
  std::optional<ExitStatus> Status() const;
  // Waits for the exit, or gives ctx's error with the child left running.
  Result<ExitStatus> Wait(const Context& ctx) const;

  // A close request: SIGTERM to the group. ErrProcessDone after the exit.
  Result<> Terminate();
  // Forced termination: SIGKILL to the group. ErrProcessDone after the exit.
  Result<> Kill();

  struct State;

  // Start with standard output and error on the given descriptors (Windows: inheritable
  // handles as integers); -1 is the null device. Run uses it; most callers want Start.
  static Result<std::unique_ptr<Process>> StartWithOutput(const ProcessOptions& options, int out_fd,
                                                          int err_fd);

 private:
  explicit Process(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct RunOutput {
  ExitStatus status;
  std::string out;  // standard output (both streams with combine_output)
  std::string err;  // standard error (empty with combine_output)
};

// Runs a short-lived command to its end and captures its output into `output`, which
// holds what was captured on every path. When ctx ends first the child's group is
// killed and the result is ctx's error. A start failure or ctx's end is an error; a
// non-zero exit is not (read it from the status).
Result<> Run(const Context& ctx, const ProcessOptions& options, RunOutput& output,
             bool combine_output = false);

}  // namespace lumrik::base
