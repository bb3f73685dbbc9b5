/*
 * Gets the control window's browser ready in separate steps that a caller runs before starting it.
 * PrepareChromium confirms the executable and then makes sure one access entry gives the user
 * lasting Modify rights on its folder, leaving the system calls to the platform functions. The
 * preferences edit reads and parses the profile's file, changes one member and writes the result
 * beside it; the real file changes only when Finish commits. The version and argument functions
 * keep no state.
 */
#include "launcher/internal/app/controlwindow.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/json.hpp"
#include "launcher/internal/atomicfile/atomicfile.hpp"
#include "launcher/internal/useragent/useragent.hpp"

namespace lumrik::app {

namespace fs = std::filesystem;
namespace json = base::json;

// Looks for one entry that meets every condition by itself. Rights spread over several entries are
// not added up, so false can also mean that no single entry is enough, and the caller then adds
// one.
bool AclHasChromiumModifyAccess(const AccessList& dacl, std::string_view sid) {
  for (const auto& entry : dacl) {
    if (!entry) continue;
    if (entry->type != kAccessAllowedAceType || entry->sid != sid) continue;
    // An inherit-only entry does not apply to the directory itself, and a no-propagate entry stops
    // at its direct children. Neither covers the whole tree.
    if (entry->flags & (kInheritOnlyAce | kNoPropagateInheritAce)) continue;
    // Both inheritance bits must be set, 0x01 | 0x02 = 0x03, so that files and subfolders both
    // receive the right. An entry with 0x01 alone is passed over.
    if ((entry->flags & (kObjectInheritAce | kContainerInheritAce)) !=
        (kObjectInheritAce | kContainerInheritAce))
      continue;
    // Extra rights do no harm, but each required bit must be there: full control, 0x1F01FF &
    // 0x1301BF, gives 0x1301BF and passes.
    if ((entry->mask & kRequiredChromiumModifyMask) == kRequiredChromiumModifyMask) return true;
  }
  return false;
}

// Writes to the directory only when no existing entry suffices, so repeated starts leave an
// adequate access list as it is.
base::Result<> EnsureChromiumModifyAccess(const fs::path& dir) {
  const std::string sid = LUMRIK_TRY_WRAP(platform::CurrentUserSID(), "get current user SID");
  const auto dacl = LUMRIK_TRY(platform::ReadDirectoryDACL(dir));
  if (!dacl) return base::Ok();  // a NULL DACL already grants everyone everything
  if (AclHasChromiumModifyAccess(*dacl, sid)) return base::Ok();
  return platform::GrantChromiumModifyAccess(dir, sid);
}

namespace {

enum class FileCheck { kPresent, kDenied };

// With allow_denied, a refusal for lack of access is returned as kDenied, so the caller can repair
// the rights and ask again. Without it, the same refusal is an error.
base::Result<FileCheck> checkChromiumExecutable(const fs::path& executable, bool allow_denied) {
  std::error_code ec;
  const auto status = fs::status(executable, ec);
  if (!ec && fs::exists(status)) return FileCheck::kPresent;
  // Absence may be reported with or without an error code, and a plain file in the middle of the
  // path counts as absence too. All of these give the same message.
  if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
    return base::Failf("chromium executable not found: {}", executable.string());
  if (allow_denied && ec == std::errc::permission_denied) return FileCheck::kDenied;
  return base::Fail(base::Wrap(base::Errorf("stat {}: {}", executable.string(), ec.message()),
                               "check chromium executable"));
}

}  // namespace

// The existence check comes first so that a wrong path fails before any folder's permissions are
// changed.
base::Result<> PrepareChromium(const fs::path& executable) {
  const FileCheck first = LUMRIK_TRY(checkChromiumExecutable(executable, true));
  LUMRIK_TRY_WRAP(EnsureChromiumModifyAccess(executable.parent_path()),
                  "ensure Chromium directory access");
  if (first == FileCheck::kPresent) return base::Ok();
  // The file's information was refused for lack of access: look again now that the
  // folder grants it.
  LUMRIK_TRY(checkChromiumExecutable(executable, false));
  return base::Ok();
}

namespace {

// Chromium's preferences are rewritten with every object's members in ascending order.
json::Json SortedMembers(const json::Json& v) {
  if (v.is_object()) {
    // Holds pointers into v rather than copies of whole subtrees; v stays unchanged while they are
    // used.
    std::vector<std::pair<std::string, const json::Json*>> members;
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Json out = json::Json::object();
    for (const auto& [key, value] : members) out[key] = SortedMembers(*value);
    return out;
  }
  // Array items keep their order and only the objects inside them are sorted. A value that IsRaw
  // recognises is returned whole instead of being rebuilt item by item.
  if (v.is_array() && !json::IsRaw(v)) {
    json::Json out = json::Json::array();
    for (const auto& item : v) out.push_back(SortedMembers(item));
    return out;
  }
  return v;
}

}  // namespace

namespace {

// The whole file, or nullopt when it does not exist.
base::Result<std::optional<std::string>> ReadOptionalFile(const fs::path& file) {
#ifdef _WIN32
  std::FILE* f = _wfopen(file.c_str(), L"rb");
#else
  std::FILE* f = std::fopen(file.c_str(), "rb");
#endif
  if (!f) {
    // Only a missing file counts as absent. Any other failure, such as a path component that is
    // not a folder, is an error, so existing preferences are not mistaken for none.
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Failf("open {}: {}", file.string(), std::generic_category().message(errno));
  }
  std::string content;
  char chunk[1 << 14];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) content.append(chunk, n);
  // A read of zero bytes means either end of file or failure, and ferror tells them apart. errno
  // is saved before fclose can overwrite it.
  const bool failed = std::ferror(f);
  const int err = errno;
  std::fclose(f);
  if (failed)
    return base::Failf("read {}: {}", file.string(), std::generic_category().message(err));
  return std::optional<std::string>(std::move(content));
}

// "number" is what remains after the tests above it, so the caller must have ruled out objects and
// null.
std::string_view JsonKind(const json::Json& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  return "number";
}

}  // namespace

base::Result<> PreferencesEdit::Finish() {
  LUMRIK_TRY_WRAP(pending_.Commit(), "write Chromium preferences");
  return base::Ok();
}

base::Result<> DisableMainPasswordSaving(const fs::path& user_data_dir) {
  auto edit = LUMRIK_TRY(BeginDisableMainPasswordSaving(user_data_dir));
  return edit.Finish();
}

base::Result<PreferencesEdit> BeginDisableMainPasswordSaving(const fs::path& user_data_dir) {
  const fs::path file = user_data_dir / "Default" / "Preferences";
  const auto content = LUMRIK_TRY_WRAP(ReadOptionalFile(file), "read Chromium preferences");
  // Stays an empty object when the file is missing or holds null, so the new file then has a
  // single member.
  json::Json prefs = json::Json::object();
  if (content) {
    json::ParseOptions options;
    // Numbers the launcher does not touch keep their exact text (large integers and
    // "1.0" would otherwise change on the way through).
    options.keep_number_literals = true;
    auto parsed = json::Parse(*content, options);
    if (!parsed) return base::Fail(base::Wrap(parsed.error(), "parse Chromium preferences"));
    if (parsed->is_object()) {
      prefs = std::move(*parsed);
    } else if (!parsed->is_null()) {
      // A literal null is read as an empty profile rather than refused.
      return base::Failf(
          "parse Chromium preferences: json: cannot unmarshal {} into Go value of type "
          "map[string]interface {{}}",
          JsonKind(*parsed));
    }
  }
  prefs["credentials_enable_service"] = false;
  auto pending = LUMRIK_TRY_WRAP(atomicfile::BeginWriteJSON(file.string(), SortedMembers(prefs)),
                                 "write Chromium preferences");
  return PreferencesEdit(std::move(pending));
}

base::Result<std::string> ChromiumFileVersion(const fs::path& executable) {
  const std::uint64_t size =
      LUMRIK_TRY_WRAP(platform::FileVersionInfoSize(executable), "read Chromium version size");
  // Accepts 1 to 1048576 bytes. The check must precede the read, which takes its buffer size from
  // this value.
  if (size == 0 || size > (1u << 20)) return base::Failf("invalid Chromium version resource size");
  const auto fixed = LUMRIK_TRY(platform::ReadFixedFileVersion(executable, size));
  if (!fixed) return base::Failf("invalid Chromium version resource");
  // Each 32-bit half packs two 16-bit parts: ms 0x007E0000 gives 126 and 0, ls 0x194E007F gives
  // 6478 and 127, hence "126.0.6478.127".
  return fmt::format("{}.{}.{}.{}", fixed->ms >> 16, fixed->ms & 0xFFFF, fixed->ls >> 16,
                     fixed->ls & 0xFFFF);
}

// Each element is one whole argument without added quotes, so a space in the data directory stays
// inside its element. The two adjacent literals after --disable-features join into one
// comma-separated switch.
std::vector<std::string> MainChromiumArgs(std::string_view app_url, const fs::path& user_data_dir,
                                          std::string_view version) {
  return {
      "--app=" + std::string(app_url),
      "--lumrik-launch=control",
      "--user-data-dir=" + user_data_dir.string(),
      "--no-first-run",
      "--user-agent=" + useragent::Control(version),
      "--disable-features=Translate,BlockInsecurePrivateNetworkRequests,"
      "PrivateNetworkAccessSendPreflights,LocalNetworkAccessChecks",
      "--test-type",
      "--window-size=1400,800",
  };
}

}  // namespace lumrik::app
