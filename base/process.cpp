/*
 * Holds the parts of child-process handling that do not depend on the platform's way of starting
 * one, plus the wording of exit causes.
 */
#include "base/process.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstring>

namespace lumrik::base {

const Error ErrProcessDone = Error::Named("process already finished");

int StartupShowCommand(const ProcessOptions& options) {
  constexpr int kHide = 0, kShowNormal = 1;  // SW_HIDE, SW_SHOWNORMAL
  return options.hidden_window ? kHide : kShowNormal;
}

std::string Describe(const ExitStatus& status) {
  if (status.signal == 0) return fmt::format("exit status {}", status.code);
#ifdef _WIN32
  return fmt::format("signal: {}", status.signal);
#else
  // Fixed texts, because sigdescr_np would capitalise them ("Killed").
  switch (status.signal) {
    case SIGKILL:
      return "signal: killed";
    case SIGTERM:
      return "signal: terminated";
    default:
      break;
  }
  // Null for a number that is no known signal; the number itself is printed then.
  const char* name = sigdescr_np(status.signal);
  return fmt::format("signal: {}", name ? name : std::to_string(status.signal));
#endif
}

Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& options) {
  return StartWithOutput(options, -1, -1);
}

}  // namespace lumrik::base
