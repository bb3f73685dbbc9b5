#include "launcher/internal/portvane/portvane.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>
#include <tlhelp32.h>

#include "base/file_win32.hpp"
#include "base/win32_text.hpp"
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/child_test.hpp"
#include "base/scratch_dir_test.hpp"
#include "launcher/internal/portvane/internal.hpp"
#include "launcher/internal/portvane/testkit_test.hpp"

namespace lumrik::portvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testkit::APIPortWasTaken;
using testkit::Eventually;
using testkit::ReadFile;
using testkit::ReadJournal;
using testkit::TruncateJournal;

#ifdef _WIN32
constexpr char kExe[] = ".exe";

bool Gone(int pid) { return base::testsupport::ProcessEnded(pid); }

void KillHard(int pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(TerminateProcess(h, 9));
  CloseHandle(h);
}
constexpr char kKilledStatus[] = "exit status 9";

std::string UserSID() {
  auto sid = base::file::win32::ProcessUserSID();
  LPWSTR text = nullptr;
  if (!sid || !ConvertSidToStringSidW(reinterpret_cast<PSID>(sid->data()), &text)) return "?";
  std::string out = base::win32::Narrow(text);
  LocalFree(text);
  return out;
}

// Where the running test's stand-in journals: a Windows process's command line cannot be
// read from outside, so the journal tells which command a child runs.
fs::path g_journal;

// Running children of this test process that run Portvane, and with arg, those that the
// journal shows running that command.
int PortvaneChildren(std::string_view arg = "") {
  std::set<int> with_arg;
  if (!arg.empty())
    for (const auto& j : ReadJournal(g_journal))
      if (j.value("command", "") == arg) with_arg.insert(j["pid"].get<int>());
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  int n = 0;
  for (BOOL more = Process32FirstW(snapshot, &e); more; more = Process32NextW(snapshot, &e)) {
    const int pid = static_cast<int>(e.th32ProcessID);
    if (e.th32ParentProcessID != GetCurrentProcessId() || _wcsicmp(e.szExeFile, L"Portvane.exe") ||
        Gone(pid))
      continue;
    if (arg.empty() || with_arg.contains(pid)) ++n;
  }
  CloseHandle(snapshot);
  return n;
}
#else
constexpr char kExe[] = "";

bool Gone(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Children of this test process that run Portvane (the stand-in is a script, so its
// name shows only in the command line).
int PortvaneChildren(std::string_view arg = "") {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid != getpid() || state == 'Z') continue;
    std::string cmdline = ReadFile(e.path() / "cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find("Portvane") == std::string::npos) continue;
    if (arg.empty() || cmdline.find(" " + std::string(arg) + " ") != std::string::npos) ++n;
  }
  return n;
}

void KillHard(int pid) { ASSERT_EQ(kill(pid, SIGKILL), 0); }
constexpr char kKilledStatus[] = "signal: killed";
#endif

class PortvaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path;
    fs::create_directories(root_ / "base");
#ifdef _WIN32
    g_journal = JournalPath();
#endif
    opts_.ExePath = std::string(LUMRIK_BIN_DIR) + "/Portvane" + kExe;
    opts_.BaseDir = (root_ / "base").string();
    opts_.ConfigDir = (root_ / "base" / "Config").string();
    opts_.LogDir = (root_ / "base" / "Logs").string();
    opts_.SystemProxy = [](const systemproxy::Request&) -> systemproxy::ProxyResult {
      return std::nullopt;
    };
  }
  void Knobs(const json& k) { std::ofstream(root_ / "base" / "standin.json") << k.dump(); }

  fs::path JournalPath() const { return root_ / "base" / "journal.jsonl"; }
  std::vector<json> Journal(const std::string& mode = "") const {
    std::vector<json> out;
    for (auto& j : ReadJournal(JournalPath()))
      if (mode.empty() || j["mode"] == mode) out.push_back(j);
    return out;
  }

  // A start meant to succeed. One whose API port another process took is redone, its
  // children gone and their journal lines dropped, so the test sees what a quiet machine
  // gives.
  base::Result<> StartChild(Service& svc) {
    for (int attempt = 1;; ++attempt) {
      const std::size_t from = Journal().size();
      auto r = svc.Start(Deadline(10s, keep_));
      if (!r || attempt == 3 || !APIPortWasTaken(JournalPath(), from)) return r;
      (void)svc.Stop(Deadline(3s, keep_));
      Eventually([] { return PortvaneChildren() == 0; });
      TruncateJournal(JournalPath(), from);
    }
  }

  static base::Context Deadline(std::chrono::milliseconds d, base::Canceler& keep) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
    keep = std::move(cancel);
    return ctx;
  }

  base::testsupport::ScratchDir scratch_{"portvane"};
  fs::path root_;
  Options opts_;
  base::Canceler keep_;
};

TEST(NormalizeOptionsTest, Defaults) {
  struct Case {
    Options in;
    std::string exe, base, config, log;
  };
  auto join = [](const char* dir, const char* name) { return (fs::path(dir) / name).string(); };
  const std::string exe = kExecutableName;
  const std::vector<Case> cases = {
      {{join("/p", "Portvane")},
       join("/p", "Portvane"),
       fs::path("/p").string(),
       join("/p", "Config"),
       join("/p", "Logs")},
      {{}, join("dist", exe.c_str()), "dist", join("dist", "Config"), join("dist", "Logs")},
      {{"", "."}, join("dist", exe.c_str()), "dist", join("dist", "Config"), join("dist", "Logs")},
      {{exe}, exe, "dist", join("dist", "Config"), join("dist", "Logs")},
      {{"", "/b", "/c", "/l"}, join("/b", exe.c_str()), "/b", "/c", "/l"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeOptions(c.in);
    EXPECT_EQ(got.ExePath, c.exe);
    EXPECT_EQ(got.BaseDir, c.base);
    EXPECT_EQ(got.ConfigDir, c.config);
    EXPECT_EQ(got.LogDir, c.log);
  }
  Options o;
  o.StartupTimeout = -1s;
  auto got = NormalizeOptions(o);
  EXPECT_EQ(got.StartupTimeout, kDefaultStartupTimeout);
  EXPECT_TRUE(got.SystemProxy && got.WatchSystemProxy);
  o.SystemProxy = [](const systemproxy::Request&) -> systemproxy::ProxyResult {
    return std::nullopt;
  };
  got = NormalizeOptions(o);
  EXPECT_TRUE(got.SystemProxy);
  EXPECT_FALSE(got.WatchSystemProxy) << "a given proxy function without a watch gives no watch";
}

TEST(ParsePortTest, Answers) {
  struct Case {
    std::string output;
    std::optional<std::uint32_t> port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"inbounds":[{"tag":"t","port":10808}]})", 10808, ""},
      {"\"port\" :\n 7 and \"port\": 8", 7, ""},
      {"\"ports\": 9, \"port\":12", 12, ""},
      {"  no port here \n", std::nullopt, "gateway response does not contain port: no port here"},
      {R"({"port": "12"})", std::nullopt,
       R"(gateway response does not contain port: {"port": "12"})"},
      {R"({"port": 0})", std::nullopt, R"(gateway response port 0 is not usable: {"port": 0})"},
      {R"({"port": 70000})", std::nullopt,
       R"(gateway response port 70000 is not usable: {"port": 70000})"},
      {R"({"port": 4294967296})", std::nullopt,
       R"(strconv.ParseUint: parsing "4294967296": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto got = ParsePort(c.output);
    if (c.port) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.port);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// Against the stand-in.
TEST_F(PortvaneTest, StartWritesServerConfigAndStopEndsTheChild) {
  Service svc(opts_);
  ASSERT_TRUE(StartChild(svc));
  auto runs = Journal("run");
  ASSERT_EQ(runs.size(), 1u);
  const std::string config = (fs::path(opts_.ConfigDir) / "server.json").string();
  EXPECT_EQ(runs[0]["argv"], json({"run", "-c", config}));
  EXPECT_EQ(runs[0]["cwd"], opts_.BaseDir);
  ASSERT_FALSE(runs[0].contains("error")) << runs[0]["error"];

  std::time_t now = std::time(nullptr);
  char date[16];
  std::strftime(date, sizeof date, "%y%m%d", std::localtime(&now));
  std::string prefix = opts_.LogDir + "/" + date;
  std::replace(prefix.begin(), prefix.end(), '\\', '/');  // the server wants "/" only
  const std::string api = runs[0]["api"];
  EXPECT_EQ(ReadFile(config),
            "{\n"
            "  \"api\": {\n"
            "    \"listen\": \"" +
                api +
                "\",\n"
                "    \"services\": [\n"
                "      \"HandlerService\",\n"
                "      \"StatsService\",\n"
                "      \"RoutingService\"\n"
                "    ],\n"
                "    \"tag\": \"api\"\n"
                "  },\n"
                "  \"log\": {\n"
                "    \"access\": \"" +
                prefix +
                "_access.log\",\n"
                "    \"error\": \"" +
                prefix +
                "_error.log\",\n"
                "    \"loglevel\": \"info\"\n"
                "  },\n"
                "  \"routing\": {}\n"
                "}\n");

  // A second Start finds the child recorded and launches nothing.
  ASSERT_TRUE(svc.Start(Deadline(10s, keep_)));
  EXPECT_EQ(Journal("run").size(), 1u);

  int pid = runs[0]["pid"];
  ASSERT_TRUE(svc.Stop(Deadline(3s, keep_)));
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
  auto after = svc.RunGatewayAPI(Deadline(5s, keep_), "rmi", {}, {"x"});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "gateway service is not started");
  // A stopped service does not come back by itself, and Restart does nothing.
  ASSERT_TRUE(svc.Restart(Deadline(5s, keep_)));
  EXPECT_EQ(Journal("run").size(), 1u);

  // Start right after Stop, before the killed child's exit was seen, launches anew
  // rather than reporting the dead child as started.
  ASSERT_TRUE(StartChild(svc));
  ASSERT_TRUE(svc.Stop(Deadline(3s, keep_)));
  ASSERT_TRUE(StartChild(svc));
  EXPECT_EQ(Journal("run").size(), 3u);
  auto answered = svc.RunGatewayAPI(Deadline(10s, keep_), "rmi", {}, {"x"});
  ASSERT_FALSE(answered);
  EXPECT_NE(answered.error().Text().find("inbound not found: x"), std::string::npos)
      << answered.error().Text();
}

TEST_F(PortvaneTest, ReadinessWithinTheCallersLimits) {
  struct Case {
    const char* name;
    json knobs;
    Duration startupTimeout;
    std::chrono::milliseconds deadline;
    std::string errorPrefix;  // empty: success
  };
  const std::vector<Case> cases = {
      {"slow but in time", {{"ready_delay_ms", 400}}, 5s, 10000ms, ""},
      {"never ready, startup limit",
       {{"never_ready", true}},
       300ms,
       10000ms,
       "connect Portvane api 127.0.0.1:"},
      {"never ready, caller's deadline",
       {{"never_ready", true}},
       5s,
       300ms,
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "base" / "journal.jsonl");
    Knobs(c.knobs);
    opts_.StartupTimeout = c.startupTimeout;
    Service svc(opts_);
    auto started = base::Clock::now();
    auto r = c.errorPrefix.empty() ? StartChild(svc) : svc.Start(Deadline(c.deadline, keep_));
    if (c.errorPrefix.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
      EXPECT_EQ(Journal("ready").size(), 1u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.errorPrefix)) << r.error().Text();
    EXPECT_LT(base::Clock::now() - started, std::min<Duration>(c.startupTimeout, c.deadline) + 2s);
    // No child is left behind by a failed start, and none comes back.
    EXPECT_TRUE(Eventually([&] { return PortvaneChildren() == 0; }));
    EXPECT_LE(Journal("run").size(), 1u);
  }
}

TEST_F(PortvaneTest, BadInputFailsClearlyWithoutAChild) {
  fs::create_directories(root_ / "file-parent");
  std::ofstream(root_ / "blocker") << "x";
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing executable",
       [&](Options& o) { o.ExePath = (root_ / "none" / "Portvane").string(); },
       "start Portvane: exec " + (root_ / "none" / "Portvane").string() +
#ifdef _WIN32
           ": "},  // the system's own text follows
#else
           ": no such file or directory"},
#endif
      {"config dir under a file",
       [&](Options& o) { o.ConfigDir = (root_ / "blocker" / "Config").string(); },
       "create gateway config dir: " + (root_ / "blocker" / "Config").string() +
           ": not a directory"},
      {"log dir under a file",
       [&](Options& o) { o.LogDir = (root_ / "blocker" / "Logs").string(); },
       "create gateway log dir: " + (root_ / "blocker" / "Logs").string() + ": not a directory"},
      {"server.json cannot be replaced",
       [&](Options& o) {
         o.ConfigDir = (root_ / "cfg").string();
         fs::create_directories(root_ / "cfg" / "server.json" / "x");
       },
       "write gateway server config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = opts_;
    c.change(o);
    Service svc(o);
    auto r = svc.Start(Deadline(10s, keep_));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
    EXPECT_TRUE(Journal("run").empty());
    // The chosen API address is not kept when no child was started.
    auto cmd = svc.RunGatewayAPI(Deadline(5s, keep_), "rmi", {}, {"x"});
    ASSERT_FALSE(cmd);
    EXPECT_EQ(cmd.error().Text(), "gateway service is not started");
  }
}

TEST_F(PortvaneTest, UnexpectedExitIsFollowedByANewChildOnANewAddress) {
  struct Case {
    const char* name;
    json knobs;
    bool killIt;
  };
  const std::vector<Case> cases = {
      {"killed", json::object(), true},
      {"exits by itself after start", {{"exit_after_ready_ms", 200}, {"exit_runs", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "base");
    fs::create_directories(root_ / "base");
    Knobs(c.knobs);
    Service svc(opts_);
    ASSERT_TRUE(StartChild(svc));
    auto first = Journal("run").at(0);
    if (c.killIt) KillHard(first["pid"].get<int>());

    ASSERT_TRUE(Eventually([&] { return Journal("ready").size() == 2; }));
    // The child that answered after the exit: a child whose port another process took
    // may have come and gone in between.
    const json answered = Journal("ready").at(1)["api"];
    json second;
    for (const auto& run : Journal("run"))
      if (run["api"] == answered) second = run;
    ASSERT_FALSE(second.is_null());
    EXPECT_NE(second["pid"], first["pid"]);
    EXPECT_NE(second["api"], first["api"]);
    EXPECT_EQ(second["argv"], first["argv"]);
    EXPECT_NE(ReadFile(second["config_copy"].get<std::string>()),
              ReadFile(first["config_copy"].get<std::string>()));
    // The new child's API answers: a command reaches it (and is refused for the tag).
    auto r = svc.RunGatewayAPI(Deadline(10s, keep_), "rmi", {}, {"no-such-tag"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("inbound not found: no-such-tag"), std::string::npos)
        << r.error().Text();
    auto commands = Journal("api");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]["argv"][3], second["api"]);
  }
}

// A child that dies during its start is reported with how it ended, at once, rather than
// as a refused connection once the start-up limit has passed.
TEST_F(PortvaneTest, AChildThatExitsDuringStartIsReportedWithItsExitCode) {
#ifdef _WIN32
  opts_.ExePath = LUMRIK_BIN_DIR "/proctool.exe";  // ends at once with its usage
  const std::string status = "exit status 2";
#else
  opts_.ExePath = "/bin/false";
  const std::string status = "exit status 1";
#endif
  opts_.StartupTimeout = 60s;
  Service svc(opts_);
  const auto started = base::Clock::now();
  auto r = svc.Start(Deadline(60s, keep_));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("connect Portvane api 127.0.0.1:")) << r.error().Text();
  EXPECT_TRUE(r.error().Text().ends_with(": Portvane exited during start (" + status + ")"))
      << r.error().Text();
  EXPECT_LT(base::Clock::now() - started, 30s) << "waited for the start-up limit";
}

#ifdef _WIN32
long Threads() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  long n = 0;
  for (BOOL more = Thread32First(snapshot, &e); more; more = Thread32Next(snapshot, &e))
    n += e.th32OwnerProcessID == GetCurrentProcessId();
  CloseHandle(snapshot);
  return n;
}
#else
long StatusField(std::string_view field) {
  std::istringstream in(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}
long Threads() { return StatusField("Threads:"); }
#endif

// A child that keeps exiting after readiness: every restart is reported with its cause and
// waits longer, and the finished waiters are joined, so threads and address space stay flat.
TEST_F(PortvaneTest, RepeatedExitsBackOffAndLeaveNothingBehind) {
  constexpr int kExits = 100;
  opts_.RestartDelay = 1ms;
  opts_.MaxRestartDelay = 4ms;
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, Duration>> restarts;
  } seen;
  opts_.Restarting = [&seen](const std::string& cause, Duration delay) {
    std::lock_guard lock(seen.mu);
    seen.restarts.emplace_back(cause, delay);
    seen.cv.notify_all();
  };
  Service svc(opts_);
  ASSERT_TRUE(StartChild(svc));
  const long threadsBefore = Threads();
#ifndef _WIN32
  const long vmBefore = StatusField("VmSize:");
#endif
  // The running child stays (knobs are read at a start); the next ones exit at once, until
  // the last.
  Knobs({{"exit_after_ready_ms", 0}, {"exit_runs", kExits}});
  KillHard(Journal("run").back()["pid"].get<int>());
  {
    std::unique_lock lock(seen.mu);
    ASSERT_TRUE(seen.cv.wait_for(lock, 240s, [&] { return seen.restarts.size() >= kExits; }))
        << seen.restarts.size() << " restarts";
  }
  // The child after the last exit stays and answers.
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = svc.RunGatewayAPI(Deadline(10s, keep_), "rmi", {}, {"x"});
        return !r && r.error().Text().find("inbound not found: x") != std::string::npos;
      },
      60s));
  std::vector<std::pair<std::string, Duration>> restarts;
  {
    std::lock_guard lock(seen.mu);
    restarts = seen.restarts;
  }
  ASSERT_EQ(restarts.size(), static_cast<std::size_t>(kExits));
  EXPECT_EQ(restarts[0].first, kKilledStatus);
  std::string refused;  // what the journal says of children that failed their start
  for (const auto& run : Journal("run"))
    if (run.contains("error")) refused += run["error"].get<std::string>() + "\n";
  // A child whose API port was taken between the pick and its bind (by any process on
  // the machine) exits 24 and journals why; every other restart is the knob's exit.
  std::size_t portTaken = 0;
  for (const auto& exit : Journal("exit"))
    if (exit.value("error", "").starts_with("api listen:")) ++portTaken;
  std::size_t exited24 = 0;
  for (std::size_t i = 1; i < restarts.size(); ++i) {
    if (restarts[i].first == "exit status 24") {
      ++exited24;
      continue;
    }
    EXPECT_EQ(restarts[i].first, "exit status 3") << refused;
  }
  EXPECT_EQ(exited24, portTaken) << "restarts reported as a failed bind without one journalled";
  EXPECT_EQ(restarts[0].second, Duration::zero()) << "the first restart waits nothing";
  EXPECT_EQ(restarts[1].second, Duration(1ms));
  EXPECT_EQ(restarts[2].second, Duration(2ms));
  EXPECT_EQ(restarts[3].second, Duration(4ms));
  EXPECT_EQ(restarts.back().second, Duration(4ms));

  EXPECT_LE(Threads(), threadsBefore + 1);
#ifndef _WIN32  // Windows frees an ended thread's stack whether it was joined or not
  // An unjoined waiter keeps its whole stack (8 MiB) mapped.
  EXPECT_LT(StatusField("VmSize:") - vmBefore, 256 * 1024) << "KiB";
#endif
}

TEST_F(PortvaneTest, CommandRunnerArgumentsBodiesAndFailures) {
  Service svc(opts_);
  ASSERT_TRUE(StartChild(svc));
  const std::string api = Journal("run").at(0)["api"];

  Body inbound = {{"inbounds",
                   {{{"tag", "t-in"},
                     {"protocol", "socks"},
                     {"port", 0},
                     {"listen", "127.0.0.1"},
                     {"settings", {{"udp", false}, {"ip", "127.0.0.1"}, {"auth", "noauth"}}}}}}};
  auto out = svc.RunGatewayAPIWithConfig(Deadline(10s, keep_), "adi", {}, inbound);
  ASSERT_TRUE(out) << out.error().Text();
  auto port = ParsePort(*out);
  ASSERT_TRUE(port) << port.error().Text();

  Body rules = {{"routing",
                 {{"rules",
                   {{{"type", "field"},
                     {"ruleTag", "t-rule"},
                     {"outboundTag", "t-out"},
                     {"inboundTag", {"t-in"}}}}}}}};
  ASSERT_TRUE(svc.RunGatewayAPIWithConfig(Deadline(10s, keep_), "adrules", {"-append"}, rules));

  auto calls = Journal("api");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    const std::string file = call["args"].at(0);
    EXPECT_EQ(fs::path(file).parent_path(), fs::path(opts_.ConfigDir));
    EXPECT_TRUE(fs::path(file).filename().string().starts_with("api-"));
    EXPECT_EQ(fs::path(file).extension(), ".json");
#ifdef _WIN32
    // The user alone; Wine shows an access list as the file's mode bits, so it adds SYSTEM.
    const std::string acl = call["body_acl"];
    EXPECT_NE(acl.find("(A;;FA;;;" + UserSID() + ")"), std::string::npos) << acl;
    for (const char* other : {";WD)", ";BU)", ";AU)", ";BA)"})
      EXPECT_EQ(acl.find(other), std::string::npos) << "bodies carry credentials: " << acl;
#else
    EXPECT_EQ(call["body_mode"], "0o600") << "bodies carry credentials";
#endif
    EXPECT_FALSE(fs::exists(file)) << "the body file outlived its command";
  }
  EXPECT_EQ(calls[0]["argv"],
            json({"api", "adi", "--server", api, "--timeout", "3", "--json", calls[0]["args"][0]}));
  EXPECT_EQ(calls[1]["argv"], json({"api", "adrules", "--server", api, "--timeout", "3", "--json",
                                    "-append", calls[1]["args"][0]}));
  EXPECT_EQ(ReadFile(calls[0]["body_copy"].get<std::string>()),
            "{\n"
            "  \"inbounds\": [\n"
            "    {\n"
            "      \"listen\": \"127.0.0.1\",\n"
            "      \"port\": 0,\n"
            "      \"protocol\": \"socks\",\n"
            "      \"settings\": {\n"
            "        \"auth\": \"noauth\",\n"
            "        \"ip\": \"127.0.0.1\",\n"
            "        \"udp\": false\n"
            "      },\n"
            "      \"tag\": \"t-in\"\n"
            "    }\n"
            "  ]\n"
            "}\n");

  // A failing command: the exit status and the printed text, trimmed.
  auto failed = svc.RunGatewayAPI(Deadline(10s, keep_), "rmi", {}, {"nothing"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "Portvane api rmi: exit status 1: Portvane api rmi: inbound not found: nothing");

  // Output that echoes an address with credentials is redacted, and a long one is cut.
  auto secret = svc.RunGatewayAPI(Deadline(10s, keep_), "rmi", {},
                                  {"http://user:s3cret@up.example:8080/p?token=t0k"});
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().Text(),
            "Portvane api rmi: exit status 1: Portvane api rmi: inbound not found: "
            "http://up.example:8080/p");
  auto longer = svc.RunGatewayAPI(Deadline(10s, keep_), "rmi", {}, {std::string(3000, 'x')});
  ASSERT_FALSE(longer);
  const std::string prefix = "Portvane api rmi: exit status 1: ";
  EXPECT_TRUE(longer.error().Text().ends_with("xxx\u2026")) << longer.error().Text().substr(0, 80);
  EXPECT_EQ(longer.error().Text().size(), prefix.size() + kMaxOutputRunes + 3);

  // An injected failure of a body command still removes its file.
  Knobs({{"fail", {{"adi", 1}}}});
  auto again = svc.RunGatewayAPIWithConfig(Deadline(10s, keep_), "adi", {}, inbound);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("injected failure 1 of adi"), std::string::npos);

  // A command that never answers ends with the caller's deadline, its process killed.
  Knobs({{"hang", {"adi"}}});
  auto hung = svc.RunGatewayAPIWithConfig(Deadline(500ms, keep_), "adi", {}, inbound);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().Text().starts_with("Portvane api adi: context deadline exceeded"))
      << hung.error().Text();
  EXPECT_TRUE(hung.error().Is(base::ErrDeadlineExceeded));
  EXPECT_TRUE(Eventually([&] { return PortvaneChildren("adi") == 0; }));
  EXPECT_EQ(PortvaneChildren(), 1) << "only the long-running child is left";

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(opts_.ConfigDir))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"server.json"});
}

TEST_F(PortvaneTest, AnswersWithoutAUsablePort) {
  Body inbound = {{"inbounds",
                   {{{"listen", "127.0.0.1"},
                     {"port", 0},
                     {"protocol", "socks"},
                     {"settings", {{"auth", "noauth"}, {"ip", "127.0.0.1"}, {"udp", false}}},
                     {"tag", "x"}}}}};
  Service svc(opts_);
  ASSERT_TRUE(StartChild(svc));
  int n = 0;
  for (const char* mode : {"zero", "missing"}) {
    SCOPED_TRACE(mode);
    Knobs({{"port_answer", mode}});
    inbound["inbounds"][0]["tag"] = "x" + std::to_string(n++);
    auto out = svc.RunGatewayAPIWithConfig(Deadline(10s, keep_), "adi", {}, inbound);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_FALSE(ParsePort(*out)) << *out;
  }
}

TEST_F(PortvaneTest, WatchRunsFromStartUntilStop) {
  base::Signal watching, ended;
  int watches = 0;
  opts_.WatchSystemProxy = [&](const base::Context& ctx, const std::function<void()>& changed) {
    ++watches;
    watching.Set();
    changed();  // cutting tunnels with no channels is harmless
    ctx.Done().Wait();
    ended.Set();
  };
  Service svc(opts_);
  ASSERT_TRUE(svc.Start(Deadline(10s, keep_)));  // needs no API: a taken port changes nothing
  ASSERT_TRUE(watching.WaitFor(10s));
  ASSERT_TRUE(svc.Restart(Deadline(10s, keep_)));
  EXPECT_FALSE(ended.IsSet());
  ASSERT_TRUE(svc.Stop(Deadline(3s, keep_)));
  EXPECT_TRUE(ended.WaitFor(10s));
  EXPECT_EQ(watches, 1);
}

}  // namespace
}  // namespace lumrik::portvane
