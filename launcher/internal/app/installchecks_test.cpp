// The run command's installation checks read the real records: a consistent installation
// gives its release version, a changed program file ends the start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/scratch_dir_test.hpp"
#include "base/sha256.hpp"
#include "internal/installstate/installstate.hpp"
#include "launcher/internal/app/run.hpp"

namespace lumrik::app {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces earlier content, so the same call both lays out the
// installation and alters it later.
void put(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

TEST(InstallationChecks, TheRecordsDecideTheStart) {
  base::testsupport::ScratchDir scratch;
  const fs::path install = scratch.path / "Lumrik", appdata = scratch.path / "appdata";
  const InstallationChecks checks = NewInstallationChecks();
  // The SID and session are those of the user running the test; only the data folder is replaced
  // by a scratch one further down.
  const InstallUser user = checks.CurrentUser().value();
  EXPECT_FALSE(checks.ReadRecord(install, "Lumrik").value().has_value())
      << "no record, nothing to check";

  // Size and digest are computed from the data argument, so it must be the same text that put
  // writes for that component.
  const auto component = [](std::string id, std::string root, std::string path,
                            std::string_view data, std::string owner) {
    return installstate::Component{
        id, "1", root, path, static_cast<std::int64_t>(data.size()), base::Sha256Hex(data), owner};
  };
  // On disk the programs have no suffix while the record lists them as Launcher.exe and
  // Portvane.exe; the validation below has to match the two.
  put(install / "Launcher", "launcher");
  put(install / "Portvane", "gateway");
  // The browser belongs to the "user" root, so its recorded path is relative to the Lumrik folder
  // in the user's data.
  put(appdata / "Lumrik" / "Chrome-bin" / "chrome.exe", "browser");
  installstate::Record r{
      1,
      "00112233445566778899aabbccddeeff",
      "Lumrik",
      "stable",
      install.string(),
      "3.1.4",
      1,
      user.SID,
      {component("launcher", "install", "Launcher.exe", "launcher", "program"),
       component("gateway", "install", "Portvane.exe", "gateway", "program"),
       component("browser", "user", "Chrome-bin/chrome.exe", "browser", "runtime")},
      "2026-01-01T00:00:00Z"};
  put(install / ".lumrik-install" / "installation.json", base::json::EncodeRecord(r));
  ::chmod((install / ".lumrik-install").c_str(), 0755);
  // The same record goes to both the installation and the user's data folder, which makes the pair
  // consistent.
  put(appdata / "Lumrik" / "installation.json", base::json::EncodeRecord(r));

  // Points the checks at the scratch data folder, so the real user's files play no part.
  const InstallUser here{user.SID, user.SessionID, appdata};
  const auto record = checks.ReadRecord(install, "Lumrik");
  ASSERT_TRUE(record) << record.error().Text();
  ASSERT_TRUE(record->has_value());
  EXPECT_EQ((*record)->ReleaseVersion, "3.1.4");
  EXPECT_TRUE(checks.Same(appdata / "Lumrik", here.LocalAppData / "Lumrik"));
  auto valid = checks.ValidateRuntime(install, "Lumrik", here, **record);
  EXPECT_TRUE(valid) << valid.error().Text();

  // The new text has the same seven bytes in length, so the recorded size still fits and only the
  // digest can reveal the change.
  put(install / "Portvane", "gatewaY");
  // Uses the record read before the change, which shows that the file itself is examined again on
  // each call.
  auto changed = checks.ValidateRuntime(install, "Lumrik", here, **record);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(),
            "安装组件校验失败 Portvane.exe，请修复安装后启动: file SHA256 mismatch");
}

}  // namespace
}  // namespace lumrik::app
