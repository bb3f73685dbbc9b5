// Runs the built launcher with the Chromium and Portvane stand-ins in a prepared install
// directory, again and again, and prints how long it takes from the start until the
// frontend bridge answers "/fe-bridge/health", and the launcher's resident memory once it
// has been idle for a while.
//
//   bench_startup [runs=5] [idle_ms=1000]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "base/loopback_test.hpp"
#include "base/process.hpp"
#include "launcher/internal/buildinfo/buildinfo.hpp"
#include "lumrik/build_values.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

std::string Config(const lumrik::buildinfo::Identity& id) {
  std::string app = id.Channel == "stable"
                        ? "https://" + std::string(lumrik::build_values::kProductionHost)
                        : "https://staging.lumrik.example";
  return "{\"channel\":\"" + id.Channel + "\",\"app_name\":\"" + id.DisplayName +
         "\",\"app_url\":\"" + app + "\",\"http_service_address\":\"" + id.BridgeAddress +
         "\",\"update\":{\"enabled\":" + (id.Channel == "stable" ? "true" : "false") +
         ",\"manifest_url\":\"https://updates.lumrik.example/stable/latest.json\","
         "\"manifest_public_key\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\"}}";
}

bool HealthAnswers(const std::string& address) {
  return lumrik::base::testsupport::HttpGet(address, "/fe-bridge/health").first == 200;
}

long RssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int idle_ms = argc > 2 ? std::atoi(argv[2]) : 1000;
  const auto id = *lumrik::buildinfo::ForChannel(lumrik::buildinfo::Channel);
  const fs::path bin = LUMRIK_BIN_DIR;
  const fs::path root = fs::temp_directory_path() / ("bench-startup-" + std::to_string(::getpid()));
  const fs::path install = root / "install", appdata = root / "appdata";
  fs::create_directories(install);
  fs::copy_file(bin / "Launcher", install / "Launcher");
  fs::create_symlink(bin / "Portvane", install / "Portvane");
  std::ofstream(install / "config.json") << Config(id);
  const fs::path chrome_bin = appdata / id.ProductID / "Chrome-bin";
  fs::create_directories(chrome_bin);
  fs::create_symlink(bin / "chrome", chrome_bin / "chrome");
  fs::copy_file(bin / "chrome.version", chrome_bin / "chrome.version");

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!kv.starts_with("LOCALAPPDATA=") && !kv.starts_with("XDG_SESSION_ID=")) env.push_back(kv);
  }
  env.push_back("LOCALAPPDATA=" + appdata.string());
  env.push_back("XDG_SESSION_ID=bench-" + std::to_string(::getpid()));

  std::vector<double> start_ms;
  std::vector<long> rss;
  for (int i = 0; i < runs; ++i) {
    lumrik::base::ProcessOptions o;
    o.path = (install / "Launcher").string();
    o.environment = env;
    const auto t0 = Clock::now();
    auto launcher = lumrik::base::Process::Start(o);
    if (!launcher) {
      std::fprintf(stderr, "start: %s\n", launcher.error().Text().c_str());
      return 1;
    }
    // Polling is the measurement here: the first answer ends the interval.
    while (!HealthAnswers(id.BridgeAddress)) {
      if ((*launcher)->Exited().IsSet()) {
        std::fprintf(stderr, "launcher ended before its bridge answered\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    start_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
    rss.push_back(RssKiB((*launcher)->Pid()));
    (void)(*launcher)->Terminate();  // a console stop: the launcher unwinds
    auto ctx =
        lumrik::base::WithTimeout(lumrik::base::Context::Background(), std::chrono::seconds(30));
    (void)(*launcher)->Wait(ctx.first);
  }
  std::sort(start_ms.begin(), start_ms.end());
  std::sort(rss.begin(), rss.end());
  std::printf("runs: %d\n", runs);
  std::printf("start to bridge health: min %.1f ms, median %.1f ms, max %.1f ms\n",
              start_ms.front(), start_ms[start_ms.size() / 2], start_ms.back());
  std::printf("resident memory after %d ms idle: min %ld KiB, median %ld KiB, max %ld KiB\n",
              idle_ms, rss.front(), rss[rss.size() / 2], rss.back());
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
