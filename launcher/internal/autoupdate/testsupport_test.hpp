// Helpers shared by the update manager's tests: archives, an observer that keeps every
// snapshot, a process starter that records its calls, and a check run to its end.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/scratch_dir_test.hpp"
#include "launcher/internal/autoupdate/autoupdate.hpp"

namespace lumrik::autoupdate::testsupport {

namespace fs = std::filesystem;
using base::testsupport::ReadFile;

// Stored entries keep big archives (a whole Updater) quick to build.
inline std::string MakeZip(const fs::path& dir,
                           const std::vector<std::pair<std::string, std::string>>& entries,
                           bool store = false) {
  // The name is fixed and the file is removed at the end, so one folder serves any number of calls
  // made one after another, but not at the same time.
  const fs::path path = dir / "bundle.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, data] : entries) {
    // The last argument, 0, leaves the buffer with the caller. libzip reads it when the archive is
    // closed, so the entries must live until then.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    const zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (store) zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_STORE, 0);
  }
  // The archive is written here and not while entries are added, so it has to come before the file
  // is read.
  zip_close(za);
  std::string bytes = ReadFile(path);
  fs::remove(path);
  return bytes;
}

// Collects snapshots from whichever thread reports them and lets a test wait for one. It holds a
// mutex and cannot be copied, so an observer has to refer to it.
class Recorder {
 public:
  void operator()(const Status& s) {
    std::lock_guard lock(mu_);
    seen_.push_back(s);
    cv_.notify_all();
  }
  // Searches all snapshots kept so far, so a state that came and went before the call still
  // counts. False after 20 seconds. The predicate runs under the lock and must not call back into
  // this object.
  bool WaitFor(const std::function<bool(const Status&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return std::any_of(seen_.begin(), seen_.end(), pred); });
  }
  std::vector<Status> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> seen_;
};

class RecordingStarter final : public ProcessStarter {
 public:
  base::Result<std::int64_t> Start(const std::string& executable,
                                   const std::vector<std::string>& args,
                                   const std::string& working_dir) override {
    std::lock_guard lock(mu);
    // Recorded before the refusal is considered, so a test can count refused starts too.
    calls.push_back({executable, args, working_dir, false});
    if (refuse) return base::Failf("updater startup was rejected");
    // A fixed process ID that tests can look for in the saved task.
    return std::int64_t{4242};
  }
  base::Result<std::int64_t> StartRecovery(const std::string& executable,
                                           const std::vector<std::string>& args,
                                           const std::string& working_dir) override {
    // Start takes the lock itself and the mutex is not recursive, so it is called without it. The
    // last entry is then marked, which requires that starts do not overlap.
    auto r = Start(executable, args, working_dir);
    std::lock_guard lock(mu);
    calls.back().recovery = true;
    return r;
  }
  struct Call {
    std::string executable;
    std::vector<std::string> args;
    std::string working_dir;
    bool recovery = false;
  };
  std::mutex mu;
  std::vector<Call> calls;
  bool refuse = false;
};

// One manual check run to its end.
inline Status Check(Manager& m) {
  // A check that does not start is reported as a test failure, and the snapshot is still returned.
  // WaitIdle must come before it, or the state of an unfinished check could be read.
  auto started = m.CheckAsync();
  EXPECT_TRUE(started.started) << (started.error ? started.error->Text() : "");
  m.WaitIdle();
  return m.Snapshot();
}

}  // namespace lumrik::autoupdate::testsupport
