// Windows: Launcher.exe as a process. It is a GUI-subsystem program, so these check what
// its starter sees on redirected standard streams.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "base/child_test.hpp"
#include "base/loopback_test.hpp"
#include "base/process.hpp"
#include "base/scratch_dir_test.hpp"
#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "base/win32_text.hpp"
#include "launcher/internal/buildinfo/buildinfo.hpp"
#include "lumrik/build_values.hpp"

namespace lumrik::launcher {
namespace {

struct LauncherRun {
  std::string out;
  int code = -1;
};

namespace fs = std::filesystem;

// Runs a Launcher.exe (the build's unless named) with one argument; standard output is
// read in binary mode.
LauncherRun runLauncher(const std::wstring& arg,
                        std::wstring exe = base::win32::Widen(LUMRIK_BIN_DIR "/Launcher.exe")) {
  const std::wstring command = L"\"\"" + exe + L"\" " + arg + L" 2>&1\"";
  LauncherRun run;
  FILE* pipe = _wpopen(command.c_str(), L"rb");
  if (!pipe) return run;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) run.out.append(buf, n);
  run.code = _pclose(pipe);
  return run;
}

std::string ValidConfig() {
  return std::string_view(build_values::kChannel) == "stable"
             ? std::string(R"({"channel":"stable","app_name":"Lumrik","app_url":"https://)") +
                   build_values::kProductionHost +
                   R"(","http_service_address":"127.0.0.1:18765",)"
                   R"("update":{"enabled":true,"manifest_url":"https://updates.lumrik.example/stable/latest.json",)"
                   R"("manifest_public_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}})"
             : std::string(
                   R"({"channel":"test","app_name":"Lumrik Test","app_url":"https://staging.lumrik.example","http_service_address":"127.0.0.1:18766"})");
}

TEST(LauncherWin32, BuildInfoEndsWithALineFeedAndShutdownWithoutLauncherSucceeds) {
  base::testsupport::ScratchDir root;
  ASSERT_EQ(_wputenv_s(L"LOCALAPPDATA", root.path.wstring().c_str()), 0);

  const LauncherRun info = runLauncher(L"--build-info");
  EXPECT_EQ(info.code, 0) << info.out;
  ASSERT_GE(info.out.size(), 2u);
  EXPECT_EQ(info.out.substr(info.out.size() - 2), "}\n") << "binary standard output: no CR";
  EXPECT_EQ(info.out.find('\r'), std::string::npos);

  const LauncherRun shutdown = runLauncher(L"--shutdown");
  EXPECT_EQ(shutdown.code, 0) << "no running launcher is no error: " << shutdown.out;
}

// The system DLLs that are no known DLLs never come from the program's folder: one of the
// same name planted there (which would end the process) is passed over. Wine prefers its
// own DLLs unless told to take the folder's first.
TEST(LauncherWin32, SystemLibrariesComeFromTheSystemDirectoryOnly) {
  base::testsupport::ScratchDir root;
  ASSERT_EQ(_wputenv_s(L"LOCALAPPDATA", root.path.wstring().c_str()), 0);
  const fs::path install = root.path / "install";
  fs::create_directories(install);
  fs::copy_file(base::PathFromUTF8(LUMRIK_BIN_DIR "/Launcher.exe"), install / "Launcher.exe");
  for (const char* name : {"bcrypt.dll", "crypt32.dll", "mswsock.dll", "secur32.dll"})
    fs::copy_file(base::PathFromUTF8(LUMRIK_BIN_DIR "/planted/planted.dll"), install / name);
  ASSERT_EQ(_wputenv_s(L"WINEDLLOVERRIDES", L"mscoree,mshtml=;bcrypt,crypt32,mswsock,secur32=n,b"),
            0);
  const LauncherRun info = runLauncher(L"--build-info", (install / "Launcher.exe").wstring());
  const LauncherRun run = runLauncher(L"", (install / "Launcher.exe").wstring());
  ASSERT_EQ(_wputenv_s(L"WINEDLLOVERRIDES", L"mscoree,mshtml="), 0);
  EXPECT_EQ(info.code, 0) << info.out;
  EXPECT_TRUE(info.out.starts_with("{\"build_time\":")) << info.out;
  EXPECT_EQ(run.code, 1) << run.out;
  EXPECT_NE(run.out.find("config channel \"\""), std::string::npos) << run.out;
}

// An install folder and a local application data folder named with letters outside ASCII
// (and outside any ANSI code page): the launcher finds its configuration, its browser and
// its log there, and names them correctly in its texts.
TEST(LauncherWin32, RunsFromFoldersWithNonAsciiNames) {
  base::testsupport::ScratchDir root;
  const fs::path install = root.path / base::PathFromUTF8("Lumrik 测试 é");
  const fs::path appdata = root.path / base::PathFromUTF8("Данные ü");
  const fs::path user_root =
      appdata / std::string(buildinfo::ForChannel(buildinfo::Channel)->ProductID);
  fs::create_directories(install);
  fs::create_directories(user_root / "Chrome-bin");
  fs::copy_file(base::PathFromUTF8(LUMRIK_BIN_DIR "/Launcher.exe"), install / "Launcher.exe");
  fs::copy_file(base::PathFromUTF8(LUMRIK_BIN_DIR "/chrome.exe"),
                user_root / "Chrome-bin" / "chrome.exe");
  // A channel that is not the build's: the refusal quotes it, so the file was read.
  std::ofstream(install / "config.json") << R"({"channel":"elsewhere"})";
  ASSERT_EQ(_wputenv_s(L"LOCALAPPDATA", appdata.wstring().c_str()), 0);

  const LauncherRun refused = runLauncher(L"", (install / "Launcher.exe").wstring());
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.out.find("config channel \"elsewhere\""), std::string::npos) << refused.out;

  // A valid configuration: the start gets past the browser to the missing Portvane.exe,
  // which it names in UTF-8.
  std::ofstream(install / "config.json", std::ios::trunc) << ValidConfig();
  const LauncherRun started = runLauncher(L"", (install / "Launcher.exe").wstring());
  EXPECT_EQ(started.code, 1);
  const std::string portvane = base::PathToUTF8(install / "Portvane.exe");
  EXPECT_NE(
      started.out.find("check Portvane executable (executable=" + base::text::Quote(portvane)),
      std::string::npos)
      << started.out;

  // The launcher log lies in the per-user root.
  std::error_code ec;
  bool logged = false;
  for (const auto& e : fs::directory_iterator(user_root / "Launcher" / "Logs", ec))
    logged |= e.path().extension() == ".log";
  EXPECT_TRUE(logged) << ec.message();
}

// Polls for what another process brings about, within a generous limit.
template <class F>
bool Eventually(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The pid of the first line of a JSON-lines file that has one.
std::optional<int> FirstPid(const fs::path& journal, std::string_view mode = "") {
  std::ifstream in(journal);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("pid") && (mode.empty() || j.value("mode", "") == mode))
      return j["pid"].get<int>();
  }
  return std::nullopt;
}

// A whole run, as a user starts it: the Portvane and Chromium stand-ins start, both
// services answer, a second start leaves at once, and --shutdown ends the first with
// everything it started.
TEST(LauncherWin32, AWholeRunServesUntilShutdownAndEndsItsChildren) {
  base::testsupport::ScratchDir root;
  const fs::path install = root.path / "install", appdata = root.path / "appdata";
  const fs::path user_root =
      appdata / std::string(buildinfo::ForChannel(buildinfo::Channel)->ProductID);
  fs::create_directories(install);
  fs::create_directories(user_root / "Chrome-bin");
  for (const char* exe : {"Launcher.exe", "Portvane.exe"})
    fs::copy_file(base::PathFromUTF8(std::string(LUMRIK_BIN_DIR "/") + exe), install / exe);
  fs::copy_file(base::PathFromUTF8(LUMRIK_BIN_DIR "/chrome.exe"),
                user_root / "Chrome-bin" / "chrome.exe");
  std::ofstream(install / "config.json") << ValidConfig();
  base::testsupport::SetEnv("LOCALAPPDATA", base::PathToUTF8(appdata));

  base::ProcessOptions o;
  o.path = base::PathToUTF8(install / "Launcher.exe");
  auto launcher = base::Process::Start(o);
  ASSERT_TRUE(launcher) << launcher.error().Text();
  const fs::path log_dir = user_root / "Launcher" / "Logs";
  auto log = [&] {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(log_dir, ec))
      if (e.path().extension() == ".log") text += base::testsupport::ReadFile(e.path());
    return text;
  };
  ASSERT_TRUE(Eventually([&] {
    return log().find("frontend bridge listening address=") != std::string::npos ||
           (*launcher)->Status();
  }));
  ASSERT_FALSE((*launcher)->Status()) << log();
  std::smatch local, bridge;
  const std::string started = log();
  ASSERT_TRUE(
      std::regex_search(started, local, std::regex(R"(Local API listening address=(\S+)\n)")))
      << started;
  ASSERT_TRUE(std::regex_search(started, bridge,
                                std::regex(R"(frontend bridge listening address=(\S+)\n)")));
  const auto health = base::testsupport::HttpGet(bridge[1].str(), "/fe-bridge/health");
  EXPECT_EQ(health.first, 200);
  EXPECT_NE(health.second.find("\"service\":\"lumrik-pwa-launcher\""), std::string::npos)
      << health.second;
  EXPECT_EQ(base::testsupport::HttpGet(local[1].str(), "/health").first, 200);

  const LauncherRun second = runLauncher(L"", (install / "Launcher.exe").wstring());
  EXPECT_EQ(second.code, 0) << "a second start leaves: " << second.out;

  const LauncherRun shutdown = runLauncher(L"--shutdown", (install / "Launcher.exe").wstring());
  EXPECT_EQ(shutdown.code, 0) << shutdown.out;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto ended = (*launcher)->Wait(ctx);
  ASSERT_TRUE(ended) << "--shutdown did not end the launcher: " << log();
  EXPECT_EQ(ended->code, 0) << log();

  const std::string after = log();
  for (const char* line : {" Portvane started\n", " main Chromium started\n",
                           " another Launcher instance is already running; exiting\n",
                           " stopped normally command=shutdown\n", " runtime stopping normally\n"})
    EXPECT_NE(after.find(line), std::string::npos) << line << "\n" << after;
  // What it started ended with it.
  const auto portvane = FirstPid(user_root / "Gateway" / "Runtime" / "journal.jsonl", "run");
  ASSERT_TRUE(portvane) << "Portvane was not started";
  EXPECT_TRUE(base::testsupport::ProcessEnded(*portvane, 10000));
  const auto chrome = FirstPid(user_root / "MainBrowser" / ".fake-chrome-launches.jsonl");
  ASSERT_TRUE(chrome) << "the control window was not started";
  EXPECT_TRUE(base::testsupport::ProcessEnded(*chrome, 10000));
}

}  // namespace
}  // namespace lumrik::launcher
