// Chromium switches that only the launcher may give ("ep", "lumrik-launch",
// "single-argument", "user-data-dir"), guarded against configured extra arguments and
// checked on a finished environment argument list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace lumrik::browserargs {

// Refuses the first argument that is the switch terminator or a launcher-owned switch.
base::Result<> ValidateEnvironmentAdditional(const std::vector<std::string>& arguments);

// Checks a whole environment browser list before "--ep=" is added: no terminator, no
// endpoint or single-argument switch, exactly one "lumrik-launch=environment" and exactly
// one non-empty user-data-dir.
base::Result<> ValidateEnvironmentLaunch(const std::vector<std::string>& arguments);

}  // namespace lumrik::browserargs
