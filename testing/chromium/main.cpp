// Stand-in of the product's Chromium build ("chrome" in bin/), started by the tests and by
// the launcher in their place.
//
// On start it appends one JSON line describing the launch to a record file:
//   {"pid":..,"args":[..],"cwd":"..","env":{..}}
// The file is LUMRIK_FAKE_CHROME_RECORD when set, else ".fake-chrome-launches.jsonl" next
// to the "--user-data-dir=" folder (inside its parent), else nothing is recorded.
// When LUMRIK_FAKE_CHROME_READY names a FIFO that a reader holds open, one line
// "ready <pid>\n" is written to it once the record is written and the close handling is
// in place (without a reader nothing is written; the stand-in never blocks on it).
//
// Then it behaves as LUMRIK_FAKE_CHROME_MODE asks (default "run"):
//   run           run until a close request (SIGTERM), then exit 0
//   ignore-close  ignore close requests; run until killed
//   exit:<code>   exit at once with <code>
//   handover      exit 0 at once, as a browser does that hands its window to an instance
//                 already running on the same user data directory
// With "--dump-dom" (headless) it prints the DOM of the page named by the last argument
// instead, after the configuration pipe, and exits.
// With "--ep=" it speaks the configuration pipe first; testing/chromium/scenario.hpp has
// what a test can choose beyond the mode (pipe answers, cookie import, window, singleton).
// The version that the launcher reads is the text file "chrome.version" beside this
// executable (written by the build).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "testing/chromium/scenario.hpp"

extern char** environ;

namespace {

volatile sig_atomic_t g_close_requested = 0;

void OnClose(int) { g_close_requested = 1; }

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string RecordPath(int argc, char** argv) {
  if (auto p = Getenv("LUMRIK_FAKE_CHROME_RECORD"); !p.empty()) return p;
  constexpr std::string_view kSwitch = "--user-data-dir=";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(kSwitch)) {
      std::filesystem::path dir(std::string(a.substr(kSwitch.size())));
      return (dir.parent_path() / ".fake-chrome-launches.jsonl").string();
    }
  }
  return "";
}

void Record(int argc, char** argv) {
  const std::string path = RecordPath(argc, argv);
  if (path.empty()) return;
  nlohmann::ordered_json rec;
  rec["pid"] = ::getpid();
  rec["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) rec["args"].push_back(argv[i]);
  std::error_code ec;
  rec["cwd"] = std::filesystem::current_path(ec).string();
  rec["env"] = nlohmann::json::object();
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    rec["env"][std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  const std::string line =
      rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // One append per launch, so concurrent starts never mix their lines.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void SignalReady() {
  const std::string fifo = Getenv("LUMRIK_FAKE_CHROME_READY");
  if (fifo.empty()) return;
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  const std::string line = "ready " + std::to_string(::getpid()) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string SwitchValue(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view a = argv[i]; a.starts_with(name))
      return std::string(a.substr(name.size()));
  return "";
}

bool HasSwitch(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] == name) return true;
  return false;
}

// The page address: the last argument that is no switch.
std::string PageArgument(int argc, char** argv) {
  for (int i = argc - 1; i >= 1; --i)
    if (!std::string_view(argv[i]).starts_with("--")) return argv[i];
  return "";
}

int WaitForClose(bool honour) {
  sigset_t mask;
  sigemptyset(&mask);
  for (;;) {
    if (honour && g_close_requested) return 0;
    sigsuspend(&mask);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The close handling comes first, so a close request right after the start is honoured.
  const std::string mode =
      Getenv("LUMRIK_FAKE_CHROME_MODE").empty() ? "run" : Getenv("LUMRIK_FAKE_CHROME_MODE");
  struct sigaction sa {};
  sa.sa_handler = mode == "ignore-close" ? SIG_IGN : OnClose;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  // Held back until sigsuspend, so a request between the check and the wait is not lost.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);

  Record(argc, argv);
  if (mode.starts_with("exit:")) return std::atoi(mode.c_str() + 5);
  if (mode == "handover") return 0;
  const std::string user_data_dir = SwitchValue(argc, argv, "--user-data-dir=");
  auto scenario =
      fake_chrome::LoadScenario(user_data_dir, SwitchValue(argc, argv, "--lumrik-launch="));
  const bool dump_dom = HasSwitch(argc, argv, "--dump-dom");
  // The headless build imports the cookie file at start, as every start does.
  if (dump_dom && scenario.cookies.empty()) scenario.cookies = "consume";
  if (fake_chrome::HandOverToRunningInstance(user_data_dir)) return 0;
  fake_chrome::HandleCookieImport(scenario, user_data_dir);
  if (const std::string ep = SwitchValue(argc, argv, "--ep="); !ep.empty())
    if (const int code = fake_chrome::RunPipe(scenario, ep, SignalReady); code >= 0) return code;
  if (dump_dom) return fake_chrome::DumpDom(scenario, PageArgument(argc, argv));
  fake_chrome::RegisterWindow(scenario);
  fake_chrome::Visit(scenario, SwitchValue(argc, argv, "--proxy-server="));
  SignalReady();
  const int code = WaitForClose(mode != "ignore-close");
  fake_chrome::RemoveWindows();
  return code;
}
