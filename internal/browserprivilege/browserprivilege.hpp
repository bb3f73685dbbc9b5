// The privilege rule of every Chromium start: on a filtered administrator token the
// browser must not drop its rights further, so "--do-not-de-elevate" is appended, after
// checking that the token really is filtered (Administrators not enabled, medium
// integrity).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace lumrik::browserprivilege {

enum class ElevationType { kDefault = 1, kFull = 2, kLimited = 3 };

// What the rule asks of the launcher's own process token, one query at a time.
struct TokenQueries {
  std::function<base::Result<ElevationType>()> elevation_type;
  std::function<base::Result<bool>()> elevated;
  std::function<base::Result<bool>()> administrators_enabled;
  // Yes when the integrity label is medium (S-1-16-8192); the error texts are final.
  std::function<base::Result<bool>()> medium_integrity;
};

// The queries of this process's token. On POSIX the launcher is never elevated.
TokenQueries ProcessToken();

base::Result<std::vector<std::string>> PrepareArgs(const std::vector<std::string>& args);
base::Result<std::vector<std::string>> PrepareArgsWith(const std::vector<std::string>& args,
                                                       const TokenQueries& token);

}  // namespace lumrik::browserprivilege
