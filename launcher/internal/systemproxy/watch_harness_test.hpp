// Test helper: the platform's real watch over the user's proxy settings, woken only by its
// change notification (the polling interval is an hour).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/sync.hpp"
#include "launcher/internal/systemproxy/windows_settings.hpp"

namespace lumrik::systemproxy::testsupport {

// Runs the watch, applies change once the first read is done, and gives how many changes
// the watch reported before it was cancelled (-1 when it never read).
inline int ChangesReportedAfter(const std::function<void()>& change) {
  using namespace std::chrono_literals;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Signal firstRead, changed;
  std::atomic<int> changes = 0;
  WatchDeps deps;
  deps.interval = std::chrono::hours(1);  // only the notification can wake the watch
  deps.read = [&] {
    auto r = ReadWindowsProxySettings();
    firstRead.Set();
    return r;
  };
  deps.openNotification = NewWindowsProxyNotification;
  std::thread watch([&] {
    WatchWith(
        ctx,
        [&] {
          ++changes;
          changed.Set();
        },
        deps);
  });
  const bool read = firstRead.WaitFor(10s);
  if (read) {
    change();
    EXPECT_TRUE(changed.WaitFor(10s)) << "the change was not seen";
  }
  cancel();  // ends the watch at once, not after its interval
  watch.join();
  return read ? changes.load() : -1;
}

}  // namespace lumrik::systemproxy::testsupport
