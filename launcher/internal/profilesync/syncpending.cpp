// Prepare and Finalize are built on the session calls and transfers of this package by
// the preparation and finalisation work; until then they refuse honestly.
#include "launcher/internal/profilesync/manager.hpp"

namespace lumrik::profilesync {

base::Result<Session> Manager::Prepare(const base::Context&, const std::string&, const std::string&,
                                       const std::string&) {
  return base::Fail(base::Error("profile synchronization preparation is not available"));
}

base::Result<> Manager::Finalize(const base::Context&, const Session& session, const std::string&) {
  if (!session.enabled) return {};
  return base::Fail(base::Error("profile synchronization finalization is not available"));
}

}  // namespace lumrik::profilesync
