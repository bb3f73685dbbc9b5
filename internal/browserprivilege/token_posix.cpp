// A POSIX process has no split administrator token: the browser keeps the launcher's
// rights as they are.
#include "internal/browserprivilege/browserprivilege.hpp"

namespace lumrik::browserprivilege {

TokenQueries ProcessToken() {
  TokenQueries q;
  q.elevation_type = []() -> base::Result<ElevationType> { return ElevationType::kDefault; };
  q.elevated = []() -> base::Result<bool> { return false; };
  q.administrators_enabled = []() -> base::Result<bool> { return false; };
  q.medium_integrity = []() -> base::Result<bool> { return true; };
  return q;
}

}  // namespace lumrik::browserprivilege
