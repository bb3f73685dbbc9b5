// Windows: the user's proxy settings as WinHTTP reads them from the registry, and the
// watch on their key. HKEY_CURRENT_USER is redirected to a scratch key of this process
// (RegOverridePredefKey), so the tests never touch the settings other programs read.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "launcher/internal/systemproxy/systemproxy.hpp"
#include "launcher/internal/systemproxy/watch_harness_test.hpp"
#include "launcher/internal/systemproxy/windows_settings.hpp"

namespace lumrik::systemproxy {
namespace {

using namespace std::chrono_literals;

// Relative to HKEY_CURRENT_USER, so it lies inside the scratch key while the redirection holds.
constexpr wchar_t kConnections[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// The flags of a DefaultConnectionSettings record.
constexpr std::uint32_t kDirect = 1, kProxy = 2, kPacScript = 4, kAutoDetect = 8;

// The strings are written whatever the flags say; a flag is what puts its string to use, so a case
// has to set both.
struct Settings {
  std::uint32_t flags = kDirect;
  std::string proxy, bypass, pac;
};

// The binary record that the Internet Options dialog writes and WinHTTP reads.
std::string Record(const Settings& s, std::uint32_t counter) {
  std::string out;
  auto dword = [&](std::uint32_t v) {
    // Lowest byte first: 0x46 becomes 46 00 00 00.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  // A byte count and then the text without a terminator: "a:1" is 03 00 00 00 and three
  // characters.
  auto text = [&](const std::string& t) {
    dword(static_cast<std::uint32_t>(t.size()));
    out += t;
  };
  // The order of the fields is the format, so it must stay as it is. With three empty strings the
  // record has six numbers and the zero tail, 24 + 32 = 56 bytes.
  dword(0x46);
  dword(counter);
  dword(s.flags);
  text(s.proxy);
  text(s.bypass);
  text(s.pac);
  out.append(32, '\0');
  return out;
}

// Owns the scratch key and the redirection. The scratch key has to be created under the real
// HKEY_CURRENT_USER, before the override; Connections is created after it, so that it lands inside
// the scratch key.
class WindowsSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_name_ = L"Software\\Lumrik-systemproxy-test-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, scratch_name_.c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &scratch_, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, scratch_), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &connections_, nullptr),
              ERROR_SUCCESS);
  }
  // Runs even when SetUp stopped at a failed assertion, hence the checks for null handles.
  void TearDown() override {
    if (connections_) RegCloseKey(connections_);
    // Ends the redirection before the deletes, because the scratch key's name is valid only under
    // the real HKEY_CURRENT_USER.
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    if (scratch_) RegCloseKey(scratch_);
    RegDeleteTreeW(HKEY_CURRENT_USER, scratch_name_.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, scratch_name_.c_str());
  }
  void Write(const Settings& s) {
    // The counter grows with each write, so two records differ even when their settings are equal.
    const std::string record = Record(s, ++counter_);
    ASSERT_EQ(RegSetValueExW(connections_, L"DefaultConnectionSettings", 0, REG_BINARY,
                             reinterpret_cast<const BYTE*>(record.data()),
                             static_cast<DWORD>(record.size())),
              ERROR_SUCCESS);
  }

  std::wstring scratch_name_;
  HKEY scratch_ = nullptr;
  HKEY connections_ = nullptr;
  std::uint32_t counter_ = 0;
};

TEST_F(WindowsSettingsTest, ReadsTheUsersSettingsThroughWinHTTP) {
  struct Case {
    const char* name;
    Settings settings;
    CurrentWindowsProxyConfig want;
  };
  // An expected value of {} is a configuration with nothing set, which is how a plain direct
  // connection reads.
  const Case cases[] = {
      {"direct", {kDirect, "", "", ""}, {}},
      {"static list and bypass",
       {kDirect | kProxy, "http=file.test:8080;https=tls.test:443", "<local>;*.skip.test", ""},
       {false, "", "http=file.test:8080;https=tls.test:443", "<local>;*.skip.test"}},
      {"script address",
       {kDirect | kPacScript, "", "", "http://wpad.test/proxy.pac"},
       {false, "http://wpad.test/proxy.pac", "", ""}},
      {"discovery", {kDirect | kAutoDetect, "", "", ""}, {true, "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.settings);
    auto got = ReadWindowsProxySettings();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }

  // What a request then uses: the static list with its bypass rules.
  Write({kDirect | kProxy, "http=file.test:8080", "<local>;*.skip.test", ""});
  // Goes through the public hook. Neither discovery nor a script is set, so the static list alone
  // decides.
  auto proxied = ForRequest(Request{"GET", "http://site.test/"});
  ASSERT_TRUE(proxied) << proxied.error().Text();
  EXPECT_EQ(*proxied, "http://file.test:8080");
  // Each goes direct for its own reason: a name without dots under <local>, a match of
  // *.skip.test, and a scheme that has no entry in the list.
  for (const char* direct : {"http://intranet/", "http://a.skip.test/", "https://site.test/"}) {
    auto got = ForRequest(Request{"GET", direct});
    ASSERT_TRUE(got) << direct << ": " << got.error().Text();
    EXPECT_EQ(*got, std::nullopt) << direct;
  }
}

// The first record is written before the watch starts, so it is the starting point and not a
// change. Only the step from a:1 to b:2 counts, which gives 1.
TEST_F(WindowsSettingsTest, WatchSeesChangesOfTheKeyAtOnce) {
  Write({kDirect | kProxy, "a:1", "", ""});
  EXPECT_EQ(testsupport::ChangesReportedAfter([&] {
              Write({kDirect | kProxy, "b:2", "", ""});
            }),
            1);
}

}  // namespace
}  // namespace lumrik::systemproxy
