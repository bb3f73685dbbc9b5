/*
 * Acts on one flag of the runtime configuration: when it is set, the browser profile must have a
 * preferences file that holds a JSON object. PrepareSessionRestore decodes the flag and then looks
 * at the file on disk. A missing file is handed to createEmptyPreferences, which builds it under a
 * temporary name and moves it into place. An existing file is read and checked but left as it is.
 */
#include <filesystem>
#include <optional>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/utf8path.hpp"
#include "launcher/internal/atomicfile/atomicfile.hpp"
#include "launcher/internal/profilesync/cookieimport.hpp"

namespace lumrik::profilesync {
namespace {

struct sessionRestoreItems {
  // An empty value counts as false in PrepareSessionRestore.
  std::optional<bool> restoreSession;
};
struct sessionRestoreConfig {
  sessionRestoreItems internalFPItems;
};

}  // namespace
}  // namespace lumrik::profilesync

template <>
struct lumrik::base::json::Record<lumrik::profilesync::sessionRestoreItems> {
  static constexpr auto fields = std::tuple{
      Field("restore_session", &lumrik::profilesync::sessionRestoreItems::restoreSession)};
};
template <>
struct lumrik::base::json::Record<lumrik::profilesync::sessionRestoreConfig> {
  static constexpr auto fields = std::tuple{
      Field("internal_fp_items", &lumrik::profilesync::sessionRestoreConfig::internalFPItems)};
};

namespace lumrik::profilesync {
namespace {

// A fresh, protected "{}" CR LF moved into place, so the browser never sees a partial file.
base::Result<> createEmptyPreferences(const std::string& profileDir,
                                      const std::string& preferences) {
  LUMRIK_TRY_WRAP(base::file::CreateDirectories(profileDir, 0700),
                  "create session restore profile");
  // The directories may have been created just now, so the path is checked again before a file is
  // put in it.
  LUMRIK_TRY(base::file::RejectPathReparsePoints(profileDir));
  auto file =
      LUMRIK_TRY_WRAP(base::file::CreateTemporaryFile(profileDir, kSessionPreferencesPrefix, ""),
                      "create session restore preferences");
  base::file::TemporaryName removeTemporary(file);
  // Protected while still empty and under its temporary name, so the content is not written to an
  // unprotected file.
  LUMRIK_TRY(base::file::ProtectFile(file));
  LUMRIK_TRY_WRAP(file.Write("{}\r\n"), "write session restore preferences");
  LUMRIK_TRY_WRAP(file.Flush(), "flush session restore preferences");
  // A failure up to this point returns with the target untouched.
  LUMRIK_TRY_WRAP(file.Close(), "close session restore preferences");
  LUMRIK_TRY(base::file::RejectPathReparsePoints(preferences));
  return atomicfile::Replace(file.Path(), preferences);
}

}  // namespace

base::Result<> PrepareSessionRestore(const std::string& userDataDir,
                                     std::string_view runtimeConfig) {
  sessionRestoreConfig config;
  auto doc = base::json::Parse(runtimeConfig);
  // A JSON null passes the kind check like an object; an array such as [1] fails even though it
  // carries no flag.
  if (!doc || !(doc->is_object() || doc->is_null()) || !base::json::DecodeLenient(*doc, config))
    return base::Fail(base::Error("invalid runtime session restore configuration"));
  // Without the flag nothing on disk is looked at or created.
  if (!config.internalFPItems.restoreSession.value_or(false)) return {};

  const std::string profileDir = (base::PathFromUTF8(userDataDir) / "Default").string();
  const std::string preferences = (base::PathFromUTF8(profileDir) / "Preferences").string();
  LUMRIK_TRY_WRAP(base::file::RejectPathReparsePoints(preferences),
                  "validate session restore preferences");
  auto opened = base::file::OpenNoFollow(preferences);
  if (!opened) {
    // Creation is for the not-found case alone. Another open error is reported, so a file that
    // exists but cannot be opened is not replaced by an empty one.
    if (base::file::IsNotFound(opened.error()))
      return createEmptyPreferences(profileDir, preferences);
    return base::Fail(base::Wrap(opened.error(), "open session restore preferences"));
  }
  // Asking for one byte above the limit tells a file of exactly the permitted size from a larger
  // one.
  auto content = opened->ReadUpTo(kMaximumSessionPreferencesSize + 1);
  // Closed before either result is examined, so a failed read does not leave the file open.
  auto closed = opened->Close();
  if (!content || !closed)
    return base::Fail(base::Error("cannot read session restore preferences"));
  if (content->size() > kMaximumSessionPreferencesSize)
    return base::Fail(base::Error("session restore preferences exceed the supported size"));
  auto prefs = base::json::Parse(*content);
  // The parsed value is used for this check alone and then dropped.
  if (!prefs || !prefs->is_object())
    return base::Fail(base::Error("session restore preferences are not a JSON object"));
  return {};
}

}  // namespace lumrik::profilesync
