// 200 environments opened at the same moment, with a proxy gateway that answers at once
// and the Chromium stand-in, which applies its configuration at once. Prints the
// launcher's memory growth per running environment, whether every status event reached
// the publisher in the order of its changes, and the median open overhead: from the
// request to "running", minus the time spent in the browser start (the stand-in's part).
// Goals: at most 0.5 MB per environment, every event in order, median at most 20 ms.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "launcher/internal/environment/environment.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lumrik;
using Clock = std::chrono::steady_clock;

constexpr int kEnvironments = 200;

double residentMB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string idOf(int i) { return fmt::format("00000000-0000-4000-8000-{:012}", i); }

// The per-stage elapsed times of the opens, from the trace lines of the log file.
std::map<std::string, std::vector<double>> stageTimes(const fs::path& log) {
  std::map<std::string, std::vector<double>> stageMs;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto stage = line.find(" stage=");
    const auto elapsed = line.find(" event=end elapsed_ms=");
    if (stage == std::string::npos || elapsed == std::string::npos) continue;
    const auto name = line.substr(stage + 7, line.find(' ', stage + 7) - stage - 7);
    stageMs[name].push_back(std::atof(line.c_str() + elapsed + 22));
  }
  return stageMs;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / fmt::format("environment-open-{}", ::getpid());
  fs::create_directories(root);
  // The trace lines go where the launcher's go, to an appended file with the launcher's
  // flags, and are read after the run: a capture that parses each line under the
  // logger's lock would add the bench's own work to every open.
  const fs::path logPath = root / "launcher.log";
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) {
    fmt::print(stderr, "open {}: {}\n", logPath.string(), std::strerror(errno));
    return 1;
  }
  const base::LoggerSettings previousLog = base::CurrentLoggerSettings();
  base::RestoreLoggerSettings({base::FdLogOutput(logFd),
                               base::kLogDate | base::kLogTime | base::kLogMicroseconds,
                               fmt::format("launcher[{}] ", ::getpid())});

  // Separate locks for the publisher and for the start timings, so that neither waits
  // for the other inside an open.
  std::mutex publishedMu, mu;
  std::map<std::string, std::vector<std::string>> published;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto store = std::make_shared<environment::Store>([&](const environment::Status& s) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lock(publishedMu);
      published[s.EnvironmentID].push_back(s.State);
    }
    inside.fetch_sub(1);
  });

  browser::ChromiumLauncher launcher;
  launcher.Executable = std::string(LUMRIK_BIN_DIR) + "/chrome";
  launcher.Environment = {{"LUMRIK_FAKE_CHROME_MODE", "run"}};
  std::map<std::string, double> startMs;
  std::map<std::string, Clock::time_point> startBegin, startEnd;

  environment::Dependencies d;
  d.Store = store;
  d.DataDir = (root / "data").string();
  d.CreateProxy =
      [](const base::Context&, std::string_view id,
         const std::optional<profile::ProxyConfig>&) -> base::Result<environment::Channel> {
    return portvane::ProxyChannel{std::string(id), "127.0.0.1", 40001};
  };
  d.CleanupProxy = [](const environment::Channel&) -> base::Result<> { return {}; };
  d.PrepareConfig = [](const base::Context&, profile::BrowserLaunchConfig c,
                       const environment::Channel&) {
    return base::Result<profile::BrowserLaunchConfig>(std::move(c));
  };
  d.AppendProxyArgs = [](std::vector<std::string> args, const environment::Channel& c) {
    if (c) args.push_back(fmt::format("--proxy-server=socks5://{}:{}", c->Host, c->Port));
    return args;
  };
  d.AppendLangArgs = [](std::vector<std::string> args, const profile::BrowserEnvironmentConfig&) {
    args.push_back("--lang=en-US");
    return base::Result<std::vector<std::string>>(std::move(args));
  };
  d.BuildConfig = [](const profile::BrowserLaunchConfig&) {
    return base::Result<std::string>(R"({"pub_fp_items":{},"internal_fp_items":{},"env_info":{}})");
  };
  d.StartEnvironment = [&](const base::Context& ctx, const std::vector<std::string>& args,
                           const std::string& config) {
    const auto begin = Clock::now();
    auto started = browser::StartEnvironment(ctx, &launcher, args, config);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    std::lock_guard lock(mu);
    startMs[args[1]] = ms;
    startBegin[args[1]] = begin;
    startEnd[args[1]] = Clock::now();
    return started;
  };
  auto service = environment::NewService(d);
  if (!service) {
    fmt::print(stderr, "{}\n", service.error().Text());
    return 1;
  }

  // One open and close first, so that one-time allocations are not counted.
  {
    auto warm = service->OpenConfig(base::Context::Background(),
                                    {.Profile = {.UUID = idOf(kEnvironments)}, .UserID = "7"});
    if (warm) (void)service->Close(idOf(kEnvironments));
    store->Tasks().Wait();
  }

  const double before = residentMB();
  std::barrier ready(kEnvironments);
  std::vector<double> overhead(kEnvironments, -1), pre(kEnvironments, 0);
  std::vector<std::thread> opens;
  std::atomic<int> failures{0};
  for (int i = 0; i < kEnvironments; ++i) {
    opens.emplace_back([&, i] {
      profile::BrowserLaunchConfig launch;
      launch.Profile.UUID = idOf(i);
      launch.Profile.Name = fmt::format("env {}", i);
      launch.Profile.Proxy = profile::ProxyConfig{"socks", "10.0.0.2", 1080, "a", "b"};
      launch.UserID = "7";
      ready.arrive_and_wait();
      const auto begin = Clock::now();
      auto opened = service->OpenConfig(base::Context::Background(), std::move(launch));
      const double total = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
      if (!opened) {
        ++failures;
        fmt::print(stderr, "open {} failed: {}\n", i, opened.error().Text());
        return;
      }
      std::lock_guard lock(mu);
      const std::string key = "--user-data-dir=" + opened->UserDataDir;
      overhead[i] = total - startMs[key];
      pre[i] = std::chrono::duration<double, std::milli>(startBegin[key] - begin).count();
    });
  }
  for (auto& t : opens) t.join();
  const double during = residentMB();

  // The same open one at a time, for the overhead without 200 starts competing for the
  // machine's cores.
  std::vector<double> alone;
  for (int i = 0; i < 20; ++i) {
    const std::string id = idOf(kEnvironments + 1 + i);
    const auto begin = Clock::now();
    auto opened =
        service->OpenConfig(base::Context::Background(), {.Profile = {.UUID = id}, .UserID = "7"});
    const double total = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    if (!opened) continue;
    std::lock_guard lock(mu);
    alone.push_back(total - startMs["--user-data-dir=" + opened->UserDataDir]);
  }

  auto down = service->Shutdown();
  store->Tasks().Wait();
  base::RestoreLoggerSettings(previousLog);
  ::close(logFd);
  const auto stageMs = stageTimes(logPath);

  bool ordered = !overlapped;
  int cycles = 0;
  const std::vector<std::string> cycle = {"starting", "running", "stopping", "stopped"};
  for (int i = 0; i < kEnvironments; ++i) {
    auto it = published.find(idOf(i));
    if (it == published.end() || it->second != cycle)
      ordered = false;
    else
      ++cycles;
  }
  std::vector<double> measured;
  for (double v : overhead)
    if (v >= 0) measured.push_back(v);

  fmt::print("environments opened at once: {} (failed {})\n", kEnvironments, failures.load());
  fmt::print("launcher memory growth per environment: {:.3f} MB (goal <= 0.5)\n",
             (during - before) / kEnvironments);
  fmt::print("status events in revision order: {} ({} of {} cycles complete)\n",
             ordered ? "yes" : "no", cycles, kEnvironments);
  fmt::print("median open overhead without the stand-ins: {:.2f} ms (goal <= 20)\n",
             median(measured));
  fmt::print("median open overhead, one open at a time: {:.2f} ms\n", median(alone));
  fmt::print("median time from the request to the browser start: {:.2f} ms\n", median(pre));
  for (const auto& [name, values] : stageMs)
    fmt::print("  stage {}: median {:.0f} ms, max {:.0f} ms\n", name, median(values),
               *std::max_element(values.begin(), values.end()));
  fmt::print("shutdown: {}\n", down ? "ok" : down.error().Text());
  std::error_code ec;
  fs::remove_all(root, ec);
  return failures.load() == 0 && ordered && down ? 0 : 1;
}
