#include "launcher/internal/app/probe.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "launcher/internal/browser/testing_chrome.hpp"
#include "launcher/internal/buildinfo/buildinfo.hpp"

namespace lumrik::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using browser::testing_chrome::FakeChrome;

constexpr std::string_view kVersion = "126.0.6478.127";  // the stand-in's, see its CMake

// An install directory with the Portvane stand-in and a per-user root whose Chrome-bin
// holds the Chromium stand-in, with the runtime paths of both.
class ProbeBox {
 public:
  ProbeBox() {
    std::string tmpl = (fs::temp_directory_path() / "probe-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(root_ / "install");
    fs::create_symlink(std::string(LUMRIK_BIN_DIR) + "/Portvane", root_ / "install" / "Portvane");
    paths_ = *runtimepaths::Resolve((root_ / "install").string(), (root_ / "lad").string());
    const fs::path bin = paths_.ChromiumExecutable.parent_path();
    fs::create_directories(bin);
    fs::create_symlink(FakeChrome::path(), paths_.ChromiumExecutable);
    fs::copy_file(std::string(LUMRIK_BIN_DIR) + "/chrome.version", bin / "chrome.version");
  }
  ~ProbeBox() {
    ::unsetenv("LUMRIK_FAKE_CHROME_SCENARIO");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const runtimepaths::Paths& paths() const { return paths_; }
  fs::path healthFile() const { return paths_.UpdateDir / "health" / "probe.marker"; }

  base::Result<> Run(std::string_view scenario, UpdateProbeOptions options) {
    ::setenv("LUMRIK_FAKE_CHROME_SCENARIO", std::string(scenario).c_str(), 1);
    return RunUpdateProbe(paths_, options);
  }

  UpdateProbeOptions Options() const {
    UpdateProbeOptions o;
    o.healthFile = healthFile().string();
    o.browserVersion = std::string(kVersion);
    return o;
  }

  std::vector<std::string> UpdateDirEntries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(paths_.UpdateDir, ec))
      out.push_back(e.path().filename().string());
    return out;
  }

 private:
  fs::path root_;
  runtimepaths::Paths paths_;
};

std::string ErrorText(const base::Result<>& r) { return r ? "" : r.error().Text(); }

// Every outcome of the probe against the Chromium stand-in: the exact texts, the marker
// file only after a pass, and never a probe directory left behind.
TEST(UpdateProbe, OutcomesAgainstTheChromiumStandIn) {
  const std::string page_fail = "browser probe page did not render expected JavaScript output";
  struct Case {
    std::string name;
    std::string scenario;
    std::function<void(UpdateProbeOptions&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"wanted version trimmed", "{}", [](auto& o) { o.browserVersion = " 126.0.6478.127\t"; }, ""},
      {"no health marker", "{}", [](auto& o) { o.healthFile = "  "; },
       "browser update probe requires a health marker"},
      {"no browser version", "{}", [](auto& o) { o.browserVersion = " "; },
       "browser update probe requires a browser version"},
      {"other build", "{}", [](auto& o) { o.browserVersion = "126.0.6478.128"; },
       "browser update version mismatch: got 126.0.6478.127, want 126.0.6478.128"},
      {"fewer parts never match", "{}", [](auto& o) { o.browserVersion = "126.0.6478"; },
       "browser update version mismatch: got 126.0.6478.127, want 126.0.6478"},
      {"script not run", R"({"dom":"no-script"})", {}, "control browser probe: " + page_fail},
      {"marker outside body",
       R"({"dom":"outside-body"})",
       {},
       "control browser probe: " + page_fail},
      {"marker altered", R"({"dom":"altered"})", {}, "control browser probe: " + page_fail},
      {"control browser fails",
       R"({"control":{"dom":"exit","exit_code":3}})",
       {},
       "control browser probe: exit status 3"},
      {"output beyond 1 MiB",
       R"({"dom":"flood"})",
       {},
       "control browser probe: browser probe output exceeds limit"},
      {"hangs until the deadline", R"({"dom":"hang"})", [](auto& o) { o.deadline = 300ms; },
       "control browser probe: context deadline exceeded"},
      {"environment page not rendered",
       R"({"environment":{"dom":"altered"}})",
       {},
       "environment browser IPC probe: " + page_fail},
      {"configuration refused",
       R"({"pipe":"reject"})",
       {},
       "environment browser IPC probe: browser rejected fingerprint configuration"},
      {"plugins not applied",
       R"({"plugins":"removal-failed"})",
       {},
       "environment browser IPC probe: browser update probe failed to apply managed plugins"},
      {"environment hangs after the exchange", R"({"environment":{"dom":"hang"}})",
       [](auto& o) { o.deadline = 3s; },
       "environment browser IPC probe: context deadline exceeded"},
      {"import file left",
       R"({"cookies":"leave"})",
       {},
       "browser did not successfully consume Cookie v1 replace-all probe"},
      {"import left processing",
       R"({"cookies":"stall"})",
       {},
       "browser did not successfully consume Cookie v1 replace-all probe"},
      {"import rejected",
       R"({"cookies":"reject"})",
       {},
       "browser did not successfully consume Cookie v1 replace-all probe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeBox box;
    UpdateProbeOptions options = box.Options();
    if (c.edit) c.edit(options);
    EXPECT_EQ(ErrorText(box.Run(c.scenario, options)), c.want);
    std::error_code ec;
    EXPECT_EQ(fs::exists(box.healthFile(), ec), c.want.empty());
    for (const auto& name : box.UpdateDirEntries())
      EXPECT_FALSE(name.starts_with("probe-")) << name;
  }
}

// The marker file holds the launcher's version, and the runs took the probe's switches,
// the control run without a pipe and the environment run with one.
TEST(UpdateProbe, PassWritesMarkerAndRunsBothBrowsers) {
  ProbeBox box;
  const fs::path record = box.paths().UpdateDir.parent_path() / "launches.jsonl";
  ::setenv("LUMRIK_FAKE_CHROME_RECORD", record.string().c_str(), 1);
  auto passed = box.Run("{}", box.Options());
  ::unsetenv("LUMRIK_FAKE_CHROME_RECORD");
  ASSERT_TRUE(passed.has_value()) << passed.error().Text();

  std::ifstream marker(box.healthFile());
  std::stringstream text;
  text << marker.rdbuf();
  EXPECT_EQ(text.str(), std::string(buildinfo::Version) + "\n");

  std::ifstream in(record);
  std::vector<base::json::Json> launches;
  for (std::string line; std::getline(in, line);) launches.push_back(*base::json::Parse(line));
  ASSERT_EQ(launches.size(), 2u);
  const auto& control = launches[0]["args"];
  const auto& environment = launches[1]["args"];
  ASSERT_EQ(control.size(), 10u);
  ASSERT_EQ(environment.size(), 11u);
  EXPECT_EQ(control[5], "--lumrik-launch=control");
  EXPECT_EQ(environment[5], "--lumrik-launch=environment");
  EXPECT_TRUE(std::string(environment[10]).starts_with("--ep="));
  const std::string control_dir = control[6];
  const std::string environment_dir = environment[6];
  EXPECT_TRUE(control_dir.ends_with("/control")) << control_dir;
  EXPECT_TRUE(environment_dir.ends_with("/" + std::string(kProbeEnvironmentUUID)));
  EXPECT_EQ(fs::path(control_dir).parent_path(), fs::path(environment_dir).parent_path());
  // Both runs loaded the same marker page, served on loopback.
  EXPECT_EQ(control[9], environment[9]);
  EXPECT_TRUE(std::string(control[9]).starts_with("http://127.0.0.1:"));
  EXPECT_EQ(launches[0]["cwd"], box.paths().ChromiumExecutable.parent_path().string());
}

// A link in the update directory's path is refused before anything is created there.
TEST(UpdateProbe, RefusesLinkedUpdateDirectory) {
  ProbeBox box;
  const fs::path real = box.paths().UpdateDir.parent_path() / "elsewhere";
  fs::create_directories(real);
  fs::create_directory_symlink(real, box.paths().UpdateDir);
  auto r = box.Run("{}", box.Options());
  EXPECT_EQ(ErrorText(r), "payload path is a link: " + box.paths().UpdateDir.string());
  EXPECT_TRUE(fs::is_empty(real));
}

TEST(UpdateProbe, BoundedOutputRefusesTheWriteThatPassesTheLimit) {
  BoundedProbeOutput out(8);
  EXPECT_EQ(out.Write("12345").value_or(0), 5u);
  auto over = out.Write("6789");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "browser probe output exceeds limit");
  EXPECT_EQ(out.Write("678").value_or(0), 3u);  // exactly up to the limit
  EXPECT_EQ(out.Contents(), "12345678");
  EXPECT_FALSE(out.Write("9").has_value());
}

}  // namespace
}  // namespace lumrik::app
