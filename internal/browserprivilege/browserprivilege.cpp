/*
 * Asks the process token one question at a time and returns the Chromium arguments either
 * unchanged or with one switch appended. The first failed query or check ends the chain, and later
 * queries run only when the earlier answers lead to them.
 */
#include "internal/browserprivilege/browserprivilege.hpp"

namespace lumrik::browserprivilege {

base::Result<std::vector<std::string>> PrepareArgs(const std::vector<std::string>& args) {
  return PrepareArgsWith(args, ProcessToken());
}

base::Result<std::vector<std::string>> PrepareArgsWith(const std::vector<std::string>& args,
                                                       const TokenQueries& token) {
  const ElevationType type = LUMRIK_TRY_WRAP(token.elevation_type(), "inspect Chromium token type");
  // kDefault and kLimited stop here, so no other query runs for them.
  if (type != ElevationType::kFull) return args;
  const bool elevated = LUMRIK_TRY_WRAP(token.elevated(), "inspect Chromium token elevation");
  if (elevated) return args;
  if (LUMRIK_TRY(token.administrators_enabled()))
    return base::Failf("Chromium token still enables administrator access");
  if (!LUMRIK_TRY(token.medium_integrity()))
    return base::Failf("filtered Chromium token must have medium integrity");
  std::vector<std::string> out = args;
  out.push_back("--do-not-de-elevate");
  return out;
}

}  // namespace lumrik::browserprivilege
