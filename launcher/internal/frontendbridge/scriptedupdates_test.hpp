// Test helper: an update manager whose answers a test sets, and whose observer the test
// calls as the manager would.
#pragma once

#include <atomic>
#include <functional>

#include "launcher/internal/frontendbridge/frontendbridge.hpp"

namespace lumrik::frontendbridge::testsupport {

class scriptedUpdates final : public UpdateManager {
 public:
  autoupdate::Status Snapshot() const override { return status; }
  void SetObserver(std::function<void(const autoupdate::Status&)> o) override {
    observer = std::move(o);
  }
  autoupdate::Manager::CheckResult CheckAsync() override { return {status, false, std::nullopt}; }
  base::Result<> Apply(bool, bool) override { return base::Ok(); }
  bool BlocksBusinessOperations() const override { return blocks; }

  autoupdate::Status status;
  std::atomic<bool> blocks = false;
  std::function<void(const autoupdate::Status&)> observer;
};

}  // namespace lumrik::frontendbridge::testsupport
