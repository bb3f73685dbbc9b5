// Runs the built launcher with the Chromium and Portvane stand-ins in a prepared install
// directory, again and again, and prints how long it takes from the start until the
// frontend bridge answers "/fe-bridge/health", and the launcher's resident memory once it
// has been idle for a while.
//
// The Portvane stand-in is a Python program, and a Python start alone takes 100 ms or
// more, which the product's Portvane does not. A compiled wrapper in the install directory
// stamps each of its starts, and the stand-in's journal stamps when its API became ready
// (and the wrapper when a command ended); the time covered by those intervals is taken
// off, so the launcher's own share is printed beside the whole.
//
// Where the time goes is printed too: the median time from the start to each step that
// the launcher log stamps, and to the stand-in's start and readiness.
//
//   bench_startup [runs=5] [idle_ms=1000]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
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

double WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The "time" of every journal line of mode "ready", by the pid that wrote it.
std::vector<std::pair<long, double>> ReadyStamps(const fs::path& appdata) {
  std::vector<std::pair<long, double>> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(appdata, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() != "journal.jsonl") continue;
    std::ifstream in(it->path());
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"mode\": \"ready\"") == std::string::npos) continue;
      auto pid = line.find("\"pid\": "), time = line.find("\"time\": ");
      if (pid == std::string::npos || time == std::string::npos) continue;
      out.emplace_back(std::atol(line.c_str() + pid + 7), std::atof(line.c_str() + time + 8));
    }
  }
  return out;
}

// Seconds of [from, to] covered by the stand-in's starts and commands; the stamps file is
// emptied for the next run.
double StandinSeconds(const fs::path& stamps, const fs::path& appdata, double from, double to) {
  std::vector<std::pair<double, double>> spans;
  const auto ready = ReadyStamps(appdata);
  std::ifstream in(stamps);
  for (std::string kind; in >> kind;) {
    long pid = 0;
    double start = 0, end = to;
    in >> pid >> start;
    if (kind == "cmd") {
      in >> end;
    } else {
      for (const auto& [p, t] : ready)
        if (p == pid) end = t;
    }
    spans.emplace_back(std::max(start, from), std::min(end, to));
  }
  in.close();
  std::ofstream(stamps, std::ios::trunc);
  std::sort(spans.begin(), spans.end());
  double covered = 0, reach = from;
  for (auto [a, b] : spans) {
    a = std::max(a, reach);
    if (b > a) {
      covered += b - a;
      reach = b;
    }
  }
  return covered;
}

// The steps of a start as the launcher log names them, in the order they happen.
constexpr std::pair<const char*, const char*> kLogSteps[] = {
    {"starting", "first log line"},
    {"configuration loaded", "configuration loaded"},
    {"Chromium runtime ready", "Chromium runtime checked"},
    {"Portvane started", "Portvane answered"},
    {"Local API listening", "Local API listening"},
    {"frontend bridge listening", "frontend bridge listening"},
};

// Seconds since 1970 of a log line's local "YYYY/MM/DD HH:MM:SS.micros" stamp, or 0.
double LineSeconds(const std::string& line) {
  std::tm tm{};
  int micros = 0;
  const auto at = line.find("] ");
  if (at == std::string::npos ||
      std::sscanf(line.c_str() + at + 2, "%d/%d/%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm)) + micros / 1e6;
}

// Milliseconds from `from` to each step of this launcher's log.
void StepTimes(const fs::path& logs, int pid, double from,
               std::map<std::string, std::vector<double>>& steps) {
  const std::string prefix = "launcher[" + std::to_string(pid) + "] ";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(logs, ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with(prefix)) continue;
      const auto text = line.find(' ', line.find(' ', prefix.size()) + 1);
      for (const auto& [start, name] : kLogSteps)
        if (line.compare(text + 1, std::strlen(start), start) == 0)
          steps[name].push_back(1000 * (LineSeconds(line) - from));
    }
  }
}

// Milliseconds from `from` to the first start of the stand-in and to its readiness.
void StandinTimes(const fs::path& stamps, const fs::path& appdata, double from,
                  std::map<std::string, std::vector<double>>& steps) {
  std::ifstream in(stamps);
  for (std::string kind; in >> kind;) {
    long pid = 0;
    double start = 0, end = 0;
    in >> pid >> start;
    if (kind == "cmd") {
      in >> end;
      continue;
    }
    steps["Portvane stand-in started"].push_back(1000 * (start - from));
    for (const auto& [p, t] : ReadyStamps(appdata))
      if (p == pid) steps["Portvane stand-in ready"].push_back(1000 * (t - from));
    return;
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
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
  const fs::path stamps = root / "portvane-stamps.txt";
  fs::copy_file(LUMRIK_STAMP_PROGRAM, install / "Portvane");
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
  env.push_back("LUMRIK_BENCH_PORTVANE=" + (bin / "Portvane").string());
  env.push_back("LUMRIK_BENCH_STAMPS=" + stamps.string());

  std::vector<double> start_ms, own_ms;
  std::map<std::string, std::vector<double>> steps;
  std::vector<long> rss;
  for (int i = 0; i < runs; ++i) {
    // Another program on the bridge's address (a test run of someone else) would answer
    // in the launcher's place.
    if (HealthAnswers(id.BridgeAddress)) {
      std::fprintf(stderr, "another program answers on %s; its figures would be printed\n",
                   id.BridgeAddress.c_str());
      return 1;
    }
    lumrik::base::ProcessOptions o;
    o.path = (install / "Launcher").string();
    o.environment = env;
    const auto t0 = Clock::now();
    const double wall0 = WallSeconds();
    auto launcher = lumrik::base::Process::Start(o);
    if (!launcher) {
      std::fprintf(stderr, "start: %s\n", launcher.error().Text().c_str());
      return 1;
    }
    // Polling is the measurement here: the first answer ends the interval. A refused
    // loopback connect costs microseconds, so the pause is short and adds little.
    while (!HealthAnswers(id.BridgeAddress)) {
      if ((*launcher)->Exited().IsSet()) {
        std::fprintf(stderr, "launcher ended before its bridge answered\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double whole = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    start_ms.push_back(whole);
    StandinTimes(stamps, appdata, wall0, steps);
    StepTimes(appdata / id.ProductID / "Launcher" / "Logs", (*launcher)->Pid(), wall0, steps);
    steps["bridge health answered"].push_back(whole);
    own_ms.push_back(whole - 1000 * StandinSeconds(stamps, appdata, wall0, wall0 + whole / 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
    rss.push_back(RssKiB((*launcher)->Pid()));
    (void)(*launcher)->Terminate();  // a console stop: the launcher unwinds
    auto ctx =
        lumrik::base::WithTimeout(lumrik::base::Context::Background(), std::chrono::seconds(30));
    (void)(*launcher)->Wait(ctx.first);
  }
  std::sort(start_ms.begin(), start_ms.end());
  std::sort(rss.begin(), rss.end());
  std::sort(own_ms.begin(), own_ms.end());
  std::printf("runs: %d\n", runs);
  std::printf("start to bridge health: min %.1f ms, median %.1f ms, max %.1f ms\n",
              start_ms.front(), start_ms[start_ms.size() / 2], start_ms.back());
  std::printf(
      "start to bridge health, the launcher's own share (without the Portvane stand-in's "
      "start-up): min %.1f ms, median %.1f ms, max %.1f ms (goal at most 20 ms)\n",
      own_ms.front(), own_ms[own_ms.size() / 2], own_ms.back());
  std::vector<std::pair<double, std::string>> order;
  for (const auto& [name, times] : steps) order.emplace_back(Median(times), name);
  std::sort(order.begin(), order.end());
  std::printf("median time from the start to each step:\n");
  for (const auto& [ms, name] : order) std::printf("  %8.1f ms  %s\n", ms, name.c_str());
  std::printf("resident memory after %d ms idle: min %ld KiB, median %ld KiB, max %ld KiB\n",
              idle_ms, rss.front(), rss[rss.size() / 2], rss.back());
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
