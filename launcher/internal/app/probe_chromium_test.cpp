// The update probe against Debian's chromium, the nearest real browser there is here: it
// must render the marker page headless as the control window, and, lacking the product's
// configuration pipe, fail the environment run within the probe's deadline.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "launcher/internal/app/probe.hpp"

namespace lumrik::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/lib/chromium/chromium";
constexpr const char* kUser = "nobody";

std::string commandOutput(const std::string& command, int* status = nullptr) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int rc = ::pclose(p);
    if (status) *status = rc;
  }
  return out;
}

TEST(ProbeWithDebianChromium, ControlRunPassesAndTheEnvironmentRunNeedsThePipe) {
  if (::access(kChromium, X_OK) != 0)
    GTEST_SKIP() << "Debian's chromium is not installed at " << kChromium
                 << " (scripts/setup.sh installs it)";
  if (::geteuid() == 0) {
    // Chromium refuses to run as root without its sandbox, and "--no-sandbox" is not a
    // switch of the probe: this test runs again as an unprivileged user.
    if (::access("/usr/bin/setpriv", X_OK) != 0)
      GTEST_SKIP() << "running as root, where chromium needs --no-sandbox, which the probe never "
                      "passes, and setpriv (util-linux) is missing to run it as "
                   << kUser;
    std::string home = (fs::temp_directory_path() / "probe-chromium-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(home.data()), nullptr);
    ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    int status = 0;
    const std::string out =
        commandOutput(std::string("setpriv --reuid=") + kUser +
                          " --regid=nogroup --clear-groups env HOME=" + home + " " + self +
                          " --gtest_filter=ProbeWithDebianChromium.* 2>&1",
                      &status);
    std::error_code ec;
    fs::remove_all(home, ec);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
    return;
  }

  std::string root = (fs::temp_directory_path() / "probe-chromium-XXXXXX").string();
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  fs::create_directories(fs::path(root) / "install");
  fs::create_symlink(std::string(LUMRIK_BIN_DIR) + "/Portvane",
                     fs::path(root) / "install" / "Portvane");
  const auto paths = *runtimepaths::Resolve(root + "/install", root + "/lad");
  fs::create_directories(paths.ChromiumExecutable.parent_path());
  fs::create_symlink(kChromium, paths.ChromiumExecutable);
  // The launcher reads the browser's file version from this file beside it.
  std::smatch version;
  const std::string said = commandOutput(std::string(kChromium) + " --version 2>/dev/null");
  ASSERT_TRUE(std::regex_search(said, version, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << said;
  std::ofstream(paths.ChromiumExecutable.parent_path() / "chrome.version") << version[0] << "\n";

  UpdateProbeOptions o;
  o.healthFile = (paths.UpdateDir / "health" / "probe.marker").string();
  o.browserVersion = version[0];
  o.deadline = 30s;  // the control run takes a few seconds; the environment run all the rest
  const auto probed = RunUpdateProbe(paths, o);
  ASSERT_FALSE(probed) << "a browser without the configuration pipe passed the probe";
  // The control run rendered the page's script, so the environment run is what failed:
  // the browser never connected to the configuration pipe before the deadline.
  EXPECT_EQ(probed.error().Text(), "environment browser IPC probe: context deadline exceeded");
  EXPECT_FALSE(fs::exists(o.healthFile));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(paths.UpdateDir, ec))
    ADD_FAILURE() << "left in the update directory: " << e.path();
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace lumrik::app
