// Time from StartEnvironment to the browser's confirmed configuration ("config_applied"),
// with the Chromium stand-in answering at once, for 1 and for 50 starts at the same time.
// Prints the median and the 99th percentile of each.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "launcher/internal/browser/browser.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lumrik;
using Clock = std::chrono::steady_clock;

// Takes the vector by value, so sorting leaves the caller's samples in their order. The index is
// rounded to the nearest rank: with 200 samples, p 0.99 gives 0.99 * 199 + 0.5 = 197.51, so
// v[197]. The vector must not be empty, since size() - 1 would wrap around.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Returns the times of the successful starts only, so the result can hold fewer than concurrent *
// rounds values, or none.
std::vector<double> run(browser::Launcher& launcher, const fs::path& root, int concurrent,
                        int rounds) {
  std::vector<double> ms;
  std::mutex mu;
  const std::string config = R"({"pub_fp_items":{},"internal_fp_items":{},"env_info":{}})";
  for (int round = 0; round < rounds; ++round) {
    std::barrier ready(concurrent);
    std::vector<std::thread> starts;
    for (int i = 0; i < concurrent; ++i) {
      starts.emplace_back([&, i] {
        // Round and index make each directory unique, so no two starts share one.
        const std::vector<std::string> args = {
            "--lumrik-launch=environment",
            "--user-data-dir=" + (root / fmt::format("env-{}-{}", round, i)).string()};
        // The arguments are built before the barrier, which keeps that work out of the measured
        // time.
        ready.arrive_and_wait();
        const auto begin = Clock::now();
        auto r = browser::StartEnvironment(base::Context::Background(), &launcher, args, config);
        const double elapsed =
            std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        if (r.error) fmt::print(stderr, "start failed: {}\n", r.error->Text());
        // Stopping and waiting come after the clock is read, and keep this round's browsers from
        // running into the next.
        if (r.process) {
          (void)r.process->Stop();
          r.process->Done().Wait();
        }
        std::lock_guard lock(mu);
        if (!r.error) ms.push_back(elapsed);
      });
    }
    // The threads use the round's barrier by reference, so they must end before it goes out of
    // scope.
    for (auto& t : starts) t.join();
  }
  return ms;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "environment-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  browser::ChromiumLauncher launcher;
  launcher.Executable = std::string(LUMRIK_BIN_DIR) + "/chrome";
  launcher.Environment = {{"LUMRIK_FAKE_CHROME_SCENARIO", R"({"pipe":"apply","window":"none"})"}};
  struct Setting {
    int concurrent, rounds;
  };
  // Gives 200 samples one at a time and up to 50 * 8 = 400 in parallel.
  for (const Setting s : {Setting{1, 200}, Setting{50, 8}}) {
    auto ms = run(launcher, root, s.concurrent, s.rounds);
    if (ms.empty()) return 1;
    fmt::print(
        "environment start to config_applied, {} concurrent: median {:.2f} ms, p99 {:.2f} ms "
        "({} starts)\n",
        s.concurrent, percentile(ms, 0.5), percentile(ms, 0.99), ms.size());
  }
  fs::remove_all(root);
  return 0;
}
