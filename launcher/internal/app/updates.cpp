// The run command's update manager: the self-update state machine behind the run
// command's narrow interface.
#include "launcher/internal/app/run.hpp"
#include "launcher/internal/autoupdate/autoupdate.hpp"

namespace lumrik::app {

namespace {

// Each call goes straight to the one autoupdate::Manager held by value here. Arguments and results
// pass through as they are, except that SnapshotState keeps just the state text of the snapshot
// and drops the rest.
class AutoUpdateManager final : public UpdateManager {
 public:
  explicit AutoUpdateManager(autoupdate::Options o) : m_(std::move(o)) {}
  base::Result<bool> RecoverInterruptedApply() override { return m_.RecoverInterruptedApply(); }
  bool ApplyInProgress() override { return m_.ApplyInProgress(); }
  std::string SnapshotState() override { return m_.Snapshot().state; }
  base::Result<> Apply(bool restart, bool request_shutdown) override {
    return m_.Apply(restart, request_shutdown);
  }
  void Start(const base::Context& ctx) override { m_.Start(ctx); }
  void Shutdown() override { m_.Shutdown(); }
  bool ApplyOnExit() override { return m_.ApplyOnExit(); }
  bool BlocksBusinessOperations() override { return m_.BlocksBusinessOperations(); }
  // The pointer is borrowed: it points into this object and dangles once the wrapper is destroyed.
  autoupdate::Manager* Underlying() override { return &m_; }

 private:
  autoupdate::Manager m_;
};

}  // namespace

// Settings are carried over one by one, so a member added to UpdateOptions has no effect on the
// manager until it gets a line here.
std::unique_ptr<UpdateManager> NewAutoUpdateManager(const UpdateOptions& u) {
  autoupdate::Options o;
  o.Protocol = int(u.Protocol);
  o.BuildType = u.BuildType;
  o.ServerEnvironment = u.ServerEnvironment;
  o.ReleaseChannel = u.ReleaseChannel;
  o.BuildVersion = u.BuildVersion;
  o.Enabled = u.Enabled;
  o.ManifestURL = u.ManifestURL;
  o.ManifestPublicKey = u.ManifestPublicKey;
  o.CheckInterval = u.CheckInterval;
  o.RequestTimeout = u.RequestTimeout;
  o.MandatoryApplyDelay = u.MandatoryApplyDelay;
  o.CurrentVersion = u.CurrentVersion;
  // The manager's options hold both directories as text, so the paths are converted here.
  o.InstallDir = u.InstallDir.string();
  o.UpdateDir = u.UpdateDir.string();
  o.ExecutableName = u.ExecutableName;
  o.GatewayExecutableName = u.GatewayExecutableName;
  o.OnApply = u.OnApply;
  return std::make_unique<AutoUpdateManager>(std::move(o));
}

}  // namespace lumrik::app
