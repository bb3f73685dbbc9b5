// Minimal forms of the parts that later work supplies: the update manager.
#include "launcher/internal/app/run.hpp"

namespace lumrik::app {

namespace {

class IdleUpdateManager final : public UpdateManager {
 public:
  base::Result<bool> RecoverInterruptedApply() override { return false; }
  bool ApplyInProgress() override { return false; }
  std::string SnapshotState() override { return "idle"; }
  // Apply is the one method that reports an error; RecoverInterruptedApply succeeds with false, so
  // a caller that checks only for failure carries on.
  base::Result<> Apply(bool, bool) override { return base::Failf("update package is not ready"); }
  void Start(const base::Context&) override {}
  void Shutdown() override {}
  bool ApplyOnExit() override { return false; }
  bool BlocksBusinessOperations() override { return false; }
};

}  // namespace

// The options go unread; the signature matches NewAutoUpdateManager, so either factory can fill
// the same place.
std::unique_ptr<UpdateManager> NewIdleUpdateManager(const UpdateOptions&) {
  return std::make_unique<IdleUpdateManager>();
}

}  // namespace lumrik::app
