// POSIX stand-ins: the close request is SIGTERM to the browser's process group (Chromium
// closes its windows and exits 0 on it) and forced termination is SIGKILL, which Stop
// reports as exit code 1, the code Windows termination gives.
#include <csignal>

#include "launcher/internal/browser/platform.hpp"

extern char** environ;

namespace lumrik::browser::platform {

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

base::Result<> RequestClose(base::Process& child) { return child.Terminate(); }

std::optional<base::Error> ExitOutcome(const std::optional<base::ExitStatus>& status, bool forced) {
  if (!status) return base::Error("chromium exit status unavailable");
  std::uint32_t code = static_cast<std::uint32_t>(status->code);
  if (status->signal == SIGKILL && forced) {
    code = kForcedTerminationExitCode;
  } else if (status->signal == SIGTERM) {
    code = 0;  // ended by a close request before it could handle it: closed, not crashed
  } else if (status->signal != 0) {
    code = 128 + static_cast<std::uint32_t>(status->signal);
  }
  if (code == 0) return std::nullopt;
  return base::Errorf("chromium exited with code {}", code);
}

}  // namespace lumrik::browser::platform
