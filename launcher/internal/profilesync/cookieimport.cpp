/*
 * Hands a cookie document to a browser profile by placing an import file in its Default/Network
 * directory, then judges the outcome from the file names found there. Publishing writes a
 * temporary file beside the target, checks both paths and swaps it in, returning file information
 * taken before the swap. A later cancel needs that information to recognise the file it may
 * delete. When the state is read, the plain name or a .processing suffix means unfinished, a
 * .rejected. suffix means refused, and none of these means consumed.
 */
#include "launcher/internal/profilesync/cookieimport.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "launcher/internal/atomicfile/atomicfile.hpp"
#include "launcher/internal/cookiedoc/cookiedoc.hpp"
#include "launcher/internal/profilesync/internal.hpp"

namespace lumrik::profilesync {
namespace {

namespace fs = std::filesystem;
using base::text::ToLowerASCII;

std::string networkDirOf(const std::string& userDataDir) {
  return (base::PathFromUTF8(userDataDir) / "Default" / "Network").string();
}

// Guard, then the entry's own information: it must be a plain file, or missing when allowed.
base::Result<> validatePlainFile(const std::string& path, bool missingPasses,
                                 std::string_view validate, std::string_view inspect,
                                 std::string_view notRegular) {
  if (auto ok = base::file::RejectPathReparsePoints(path); !ok)
    return base::Fail(base::Wrap(ok.error(), validate));
  auto info = base::file::InspectEntry(path);
  if (!info) return base::Fail(base::Wrap(info.error(), inspect));
  // A successful lookup can still hold no entry, so absence is handled apart from a failed
  // inspection.
  if (!*info) {
    if (missingPasses) return {};
    return base::Fail(
        base::Wrap(base::Error(fmt::format("lstat {}: no such file or directory", path)), inspect));
  }
  if (!(*info)->Regular()) return base::Fail(base::Error(std::string(notRegular)));
  return {};
}

// Closes the file after a failed step and reports the step with both errors when the
// close fails too.
base::Error failStep(base::file::File& file, std::string_view step, base::Error cause) {
  // Closing comes first, but the step's own error stays first in the joined result. A failed write
  // reads "write Cookie import temporary file" around its cause.
  auto closed = file.Close();
  base::Error joined = closed ? std::move(cause) : *base::Join(std::move(cause), closed.error());
  return base::WrapF(std::move(joined), "{} Cookie import temporary file", step);
}

}  // namespace

std::string CookieImportPath(const std::string& userDataDir) {
  return (base::PathFromUTF8(networkDirOf(userDataDir)) / base::PathFromUTF8(kCookieImportFileName))
      .string();
}

// Passes when nothing exists at the path, as on a first publish. An existing regular file passes
// too and is later replaced.
base::Result<> ValidateCookieImportTarget(const std::string& path) {
  return validatePlainFile(path, true, "validate Cookie import path", "inspect Cookie import file",
                           "Cookie import target is not a regular file");
}

base::Result<> ValidateCookieImportTemporary(const std::string& path) {
  return validatePlainFile(path, false, "validate Cookie import temporary path",
                           "inspect Cookie import temporary file",
                           "Cookie import temporary path is not a regular file");
}

// Returns the information ClearOwnedCookieImport compares against. holdsCookies may be null and is
// written only once the replace has succeeded.
base::Result<base::file::FileInfo> PublishCookieImportFile(const std::string& userDataDir,
                                                           std::string_view document,
                                                           Clock::time_point now,
                                                           bool* holdsCookies) {
  // Converting first means an unusable document fails before any directory or file is created.
  auto import = cookiedoc::MarshalImport(document, now);
  if (!import) return base::Fail(base::Wrap(import.error(), "prepare Cookie import"));
  const std::string dir = networkDirOf(userDataDir);
  const std::string target = CookieImportPath(userDataDir);
  LUMRIK_TRY(ValidateCookieImportTarget(target));
  LUMRIK_TRY_WRAP(base::file::CreateDirectories(dir, 0700), "create Cookie import directory");
  // Repeated because path components that were absent during the first check may exist now.
  LUMRIK_TRY(ValidateCookieImportTarget(target));

  // Sharing the target's directory keeps the replace within one directory. The .tmp ending keeps a
  // leftover from matching the plain or .processing name, so it does not count as unfinished.
  auto file = LUMRIK_TRY_WRAP(
      base::file::CreateTemporaryFile(dir, std::string(kCookieImportFileName) + ".", ".tmp"),
      "create Cookie import temporary file");
  base::file::TemporaryName removeTemporary(file);
  const std::string temporary = file.Path();
  // Protection precedes the write, so no cookie data enters the file before it is applied.
  if (auto ok = base::file::ProtectFile(file); !ok)
    return base::Fail(failStep(file, "protect", ok.error()));
  if (auto ok = file.Write(*import); !ok) return base::Fail(failStep(file, "write", ok.error()));
  if (auto ok = file.Flush(); !ok) return base::Fail(failStep(file, "flush", ok.error()));
  // Read after the write and flush so that the size covers the whole document; cancel compares
  // this size and the file's identity.
  auto info = file.Info();
  if (!info) return base::Fail(failStep(file, "inspect", info.error()));
  LUMRIK_TRY_WRAP(file.Close(), "close Cookie import temporary file");

  // The file is closed by now, so both paths are checked again by name just before the swap.
  LUMRIK_TRY(ValidateCookieImportTemporary(temporary));
  LUMRIK_TRY(ValidateCookieImportTarget(target));
  LUMRIK_TRY_WRAP(atomicfile::Replace(temporary, target), "publish Cookie import file");
  // A textual test that relies on MarshalImport putting cookies last, without whitespace: output
  // ending in "cookies":[]} gives false, any other ending true.
  if (holdsCookies) *holdsCookies = !import->ends_with(R"("cookies":[]})");
  return *info;
}

base::Result<> PublishCookieImport(const std::string& userDataDir, std::string_view document,
                                   Clock::time_point now) {
  LUMRIK_TRY(PublishCookieImportFile(userDataDir, document, now));
  return {};
}

base::Result<CookieImportState> InspectCookieImportState(const std::string& networkDir) {
  LUMRIK_TRY_WRAP(base::file::RejectPathReparsePoints(networkDir),
                  "validate cookie import directory");
  auto names =
      LUMRIK_TRY_WRAP(base::file::ListDirectoryNames(networkDir), "inspect cookie import state");
  // A missing listing counts as consumed, since there is no import file left to find.
  if (!names) return CookieImportState::Consumed;
  const std::string base = ToLowerASCII(kCookieImportFileName);
  const std::string rejected = base + ".rejected.";
  bool unfinished = false;
  for (const auto& name : *names) {
    std::string n = ToLowerASCII(name);
    // Rejection wins at once, whatever the listing order: a .processing entry seen earlier only
    // set the flag, so both together still give Rejected.
    if (n.starts_with(rejected)) return CookieImportState::Rejected;
    if (n == base || n == base + ".processing") unfinished = true;
  }
  return unfinished ? CookieImportState::Retryable : CookieImportState::Consumed;
}

// Succeeds also when no import was ever published, because that state reads as Consumed too.
base::Result<> EnsureCookieImportConsumed(const std::string& networkDir) {
  switch (LUMRIK_TRY(InspectCookieImportState(networkDir))) {
    case CookieImportState::Retryable:
      return base::Fail(base::Error("browser did not finish importing restored cookies"));
    case CookieImportState::Rejected:
      return base::Fail(base::Error("browser rejected restored cookies"));
    case CookieImportState::Consumed:
      break;
  }
  return {};
}

base::Result<> ClearOwnedCookieImport(const std::string& userDataDir,
                                      const std::optional<base::file::FileInfo>& published) {
  // Without a published record there is nothing this caller owns, so the disk is left untouched.
  if (!published) return {};
  const std::string dir = networkDirOf(userDataDir);
  LUMRIK_TRY_WRAP(base::file::RejectPathReparsePoints(dir),
                  "validate Cookie import directory during cancel");
  auto names = LUMRIK_TRY_WRAP(base::file::ListDirectoryNames(dir),
                               "inspect Cookie import directory during cancel");
  if (!names) return {};
  const std::string base = ToLowerASCII(kCookieImportFileName);
  for (const auto& name : *names) {
    std::string n = ToLowerASCII(name);
    // The whole listing is scanned before anything is removed, so a processing or rejected entry
    // stops the cancel with the target still in place.
    if (n == base + ".processing" || n.starts_with(base + ".rejected."))
      return base::Fail(base::Error("Cookie import requires recovery during cancel"));
  }
  const std::string target = CookieImportPath(userDataDir);
  LUMRIK_TRY(ValidateCookieImportTarget(target));
  auto info =
      LUMRIK_TRY_WRAP(base::file::InspectEntry(target), "inspect Cookie import during cancel");
  if (!info) return {};
  // Identity alone would miss a rewrite in place: the same file grown from 512 to 700 bytes is
  // refused, not deleted.
  if (!info->SameFile(*published) || info->size != published->size)
    return base::Fail(base::Error("Cookie import ownership changed during cancel"));
  LUMRIK_TRY_WRAP(base::file::RemoveFile(target), "remove Cookie import during cancel");
  return {};
}

}  // namespace lumrik::profilesync
