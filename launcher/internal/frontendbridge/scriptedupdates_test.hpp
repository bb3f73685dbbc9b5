// Test helper: an update manager whose answers a test sets, and whose observer the test
// calls as the manager would.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <utility>

#include "launcher/internal/frontendbridge/frontendbridge.hpp"

namespace lumrik::frontendbridge::testsupport {

class ScriptedUpdates final : public UpdateManager {
 public:
  autoupdate::Status Snapshot() const override { return status; }
  void SetObserver(std::function<void(const autoupdate::Status&)> o) override {
    observer = std::move(o);
  }
  autoupdate::Manager::CheckResult CheckAsync() override {
    return check.value_or(autoupdate::Manager::CheckResult{status, false, std::nullopt});
  }
  base::Result<> Apply(bool restart, bool requestShutdown) override {
    applied = {restart, requestShutdown};
    return apply;
  }
  bool BlocksBusinessOperations() const override { return blocks; }

  autoupdate::Status status;
  std::atomic<bool> blocks = false;
  std::function<void(const autoupdate::Status&)> observer;
  std::optional<autoupdate::Manager::CheckResult> check;  // unset: not started, no error
  base::Result<> apply;
  std::pair<bool, bool> applied{};  // the last Apply's restart and shutdown request
};

}  // namespace lumrik::frontendbridge::testsupport
