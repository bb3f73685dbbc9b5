// What the browser package needs of the operating system.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "launcher/internal/browser/browser.hpp"

namespace lumrik::browser {

std::shared_ptr<Process> wrapChild(std::unique_ptr<base::Process> child);

namespace platform {
// The launcher's own environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();
// Asks the browser to close as a user closing its windows would; ErrProcessDone once it
// has ended.
base::Result<> requestClose(base::Process& child);
// The stored outcome of an ended process; `forced` when Stop terminated it.
std::optional<base::Error> exitOutcome(const std::optional<base::ExitStatus>& status, bool forced);
}  // namespace platform

}  // namespace lumrik::browser
