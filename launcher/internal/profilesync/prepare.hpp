// The rules of Prepare that need no cloud: where an environment's browser data lives.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace lumrik::profilesync {

// "<root>/<user>/BrowserEnvs/<environment>", absolute and cleaned; refuses a user ID that
// is not in normal form and an environment ID that leads outside the root.
base::Result<std::string> cacheSyncUserDataDir(std::string_view userRoot, std::string_view userID,
                                               std::string_view environmentID);

}  // namespace lumrik::profilesync
