/*
 * Decides whether what lies on disk belongs to this installation and user, and holds directories
 * in place while they are used. Records pass through the same stages: existence, directory
 * protection, bounded strict JSON, then identity. The record from ReadRecord is what
 * ValidateRuntime takes as shared; it is compared with the user's own record before the listed
 * files are hashed. Pins are built from platform primitives in detail and handed out as move-only
 * Release values, so a directory stays held for as long as the caller keeps the value.
 */
#include "internal/installstate/installstate.hpp"

#include <filesystem>
#include <fstream>
#include <set>

#include "base/random.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "internal/installstate/paths.hpp"
#include "internal/updatepayload/updatepayload.hpp"

namespace lumrik::installstate {

namespace fs = std::filesystem;

// The match is exact and case-sensitive. Record::Validate uses it to tie a record's build type to
// its product ID.
base::Result<std::string> Product(std::string_view build_type) {
  if (build_type == "stable") return std::string("Lumrik");
  if (build_type == "test") return std::string("Lumrik-Test");
  return base::Failf("unknown product build type");
}

bool ValidID(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (base::text::HexDigitValue(c) < 0) return false;
  return true;
}

base::Result<std::string> NewID() {
  auto id = base::RandomHexID();
  if (!id)
    return base::Fail(
        base::Error::WithCause("read random bytes for a new ID", std::move(id.error())));
  return id;
}

// The ID is random, so several pins on one directory get different guard files.
std::string GuardFileName(std::string_view id) {
  return ".lumrik-directory-guard-" + std::string(id) + ".tmp";
}

std::string RecordPath(const std::string& install_dir) {
  return paths::Join(paths::Join(install_dir, ".lumrik-install"), "installation.json");
}
// user_root is the product folder below the user's LocalAppData, as ValidateRuntime builds it.
std::string UserRecordPath(const std::string& user_root) {
  return paths::Join(user_root, "installation.json");
}
std::string RecoveryHeadPath(const std::string& install_dir) {
  return paths::Join(paths::Join(install_dir, ".lumrik-update"), "recovery-head.json");
}
std::string RecoveryUpdaterPath(const std::string& install_dir) {
#ifdef _WIN32
  return paths::Join(paths::Join(install_dir, ".lumrik-update"), "Updater.exe");
#else
  return paths::Join(paths::Join(install_dir, ".lumrik-update"),
                     "Updater");  // POSIX names carry no ".exe"
#endif
}

namespace {

// Exists, without following a final link.
base::Result<bool> exists(const std::string& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(base::PathFromUTF8(path), ec);
  // A missing file or parent means "no"; any other failure, such as denied access, is an error, so
  // an unreadable record is not mistaken for an absent one.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return base::Failf("stat {}: {}", path, ec.message());
  return !ec && st.type() != fs::file_type::not_found;
}

// With exact set, limit_or_size is the required size, otherwise the largest one allowed. refusal
// is the error text for a wrong type or size, so each caller keeps its own wording.
base::Result<std::ifstream> openRegular(const std::string& path, std::size_t limit_or_size,
                                        bool exact, std::string_view refusal) {
  LUMRIK_TRY(updatepayload::CheckPlainPath(path));
  std::error_code ec;
  const auto st = fs::symlink_status(base::PathFromUTF8(path), ec);
  if (ec) return base::Failf("open {}: {}", path, ec.message());
  // Checked before opening: opening a pipe or device could block or have effects.
  if (!fs::is_regular_file(st)) return base::Fail(base::Error(std::string(refusal)));
  std::ifstream in(base::PathFromUTF8(path), std::ios::binary);
  if (!in) return base::Failf("open {}: cannot open file", path);
  const auto size = fs::file_size(base::PathFromUTF8(path), ec);
  if (ec || (exact ? size != limit_or_size : size > limit_or_size))
    return base::Fail(base::Error(std::string(refusal)));
  return in;
}

bool validSemVerNoV(std::string_view v) { return updatewire::ValidReleaseVersion(v); }

}  // namespace

base::Result<std::string> ReadBytes(const std::string& path, std::size_t limit) {
  std::ifstream in = LUMRIK_TRY(openRegular(path, limit, false, "invalid record file"));
  // One byte more than allowed is requested to notice a file that outgrew the size check: with a
  // limit of 65536, reading 65537 bytes means refusal.
  std::string data(limit + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // A file shorter than the buffer sets the end and fail bits, which is the normal case here; only
  // bad() marks a real read error.
  if (in.bad()) return base::Failf("read {}: input/output error", path);
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.size() > limit) return base::Failf("record exceeds size limit");
  return data;
}

base::Result<std::string> HashReader(std::istream& in) {
  base::Sha256 hash;
  std::string buffer(1 << 16, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last block is usually short and puts the stream in a failed state, yet its bytes count.
    // A file of 70000 bytes gives 65536, then 4464, and only then does the loop end.
    const auto n = in.gcount();
    if (n > 0) hash.Update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  if (in.bad()) return base::Failf("read: input/output error");
  return hash.HexDigest();
}

base::Result<> VerifyFile(const std::string& path, std::int64_t size, std::string_view digest) {
  // Must come before the cast below, which would turn -1 into a huge unsigned size. Zero is
  // allowed and matches an empty file.
  if (size < 0) return base::Failf("file size or type mismatch");
  std::ifstream in = LUMRIK_TRY(
      openRegular(path, static_cast<std::size_t>(size), true, "file size or type mismatch"));
  const std::string got = LUMRIK_TRY(HashReader(in));
  // Hex digits compare without regard to letter case. The size was already matched on opening, so
  // a file of the wrong length is never hashed.
  if (!base::text::EqualFoldASCII(got, digest)) return base::Failf("file SHA256 mismatch");
  return base::Ok();
}

// A path that cannot be made canonical is the same as nothing, not even itself, so callers that
// require a match refuse it.
bool Same(const std::string& a, const std::string& b) {
  auto ca = CanonicalPath(a);
  auto cb = CanonicalPath(b);
  return ca && cb && paths::EqualFold(*ca, *cb);
}

// True only strictly below parent: an equal path gives "." and is refused. The separator in the
// last test matters, as "../x" lies outside while a folder named "..x" is a real child.
bool Child(const std::string& parent, const std::string& child) {
  const auto rel = paths::Rel(parent, child);
  if (!rel || rel->empty() || *rel == "." || paths::IsAbs(*rel) || *rel == "..") return false;
  return !rel->starts_with(std::string("..") + paths::kSeparator);
}

base::Result<> Record::Validate(const std::string& install_dir, std::string_view product_id) const {
  // The product is derived again from BuildType and must agree with both the caller's product and
  // the stored one, so a "test" record cannot pass for "Lumrik".
  const auto product = installstate::Product(BuildType);
  if (!product || *product != product_id || Schema != 1 || ProductID != product_id ||
      !ValidID(InstallationID) || !paths::IsAbs(InstallDir) || !Same(InstallDir, install_dir) ||
      !validSemVerNoV(ReleaseVersion) || BootstrapProtocol != 1 || UserSID.empty())
    return base::Failf("invalid installation identity or record");
  std::set<std::string> seen;
  for (const Component& c : Components) {
    if (c.Root != "install" && c.Root != "user" && c.Root != "desktop" && c.Root != "programs")
      return base::Failf("unknown component root");
    LUMRIK_TRY(updatepayload::ValidatePath(c.Path));
    // Paths differing only in ASCII letter case count as duplicates: "Launcher.exe" and
    // "LAUNCHER.EXE" under "install" both give "install/launcher.exe". The same path under another
    // root is a different key.
    const std::string key = c.Root + "/" + base::text::ToLowerASCII(c.Path);
    if (seen.contains(key) || c.ID.empty() ||
        (c.Owner != "program" && c.Owner != "runtime" && c.Owner != "data") || c.Size < 0 ||
        !updatewire::ValidDigest(c.SHA256))
      return base::Failf("invalid component ownership");
    seen.insert(key);
  }
  return base::Ok();
}

base::Result<std::optional<Record>> ReadRecord(const std::string& install_dir,
                                               std::string_view product_id) {
  const std::string path = RecordPath(install_dir);
  // No record is a valid answer, returned as an empty optional; a record that exists but fails a
  // later step is an error.
  if (!LUMRIK_TRY(exists(path))) return std::optional<Record>();
  LUMRIK_TRY(ValidateProtectedDirectory(paths::Dir(path)));
  Record record;
  LUMRIK_TRY(ReadJSON(path, record, MaxRecordSize));
  LUMRIK_TRY(record.Validate(install_dir, product_id));
  return std::optional<Record>(std::move(record));
}

base::Result<std::optional<RecoveryHead>> ReadRecovery(const std::string& install_dir,
                                                       std::string_view product_id,
                                                       const User& user) {
  const std::string path = RecoveryHeadPath(install_dir);
  if (!LUMRIK_TRY(exists(path))) return std::optional<RecoveryHead>();
  LUMRIK_TRY(ValidateProtectedDirectory(paths::Dir(path)));
  RecoveryHead head;
  LUMRIK_TRY(ReadJSON(path, head, MaxRecoveryHeadSize));
  // The expected update folder is derived from the current user, for example
  // LocalAppData/Lumrik/Update, and the head has to name that same folder. Its staging folder must
  // then lie strictly below "staging" in there.
  const std::string update_dir =
      paths::Join(paths::Join(user.LocalAppData, std::string(product_id)), "Update");
  if (head.Schema != 1 || !ValidID(head.InstallationID) || head.ProductID != product_id ||
      head.UserSID != user.SID || !ValidID(head.TransactionID) ||
      !Same(head.InstallDir, install_dir) || !Same(head.UpdateDir, update_dir) ||
      !Child(paths::Join(head.UpdateDir, "staging"), head.StagingDir) ||
      head.TargetVersion.empty() || head.UpdaterSize <= 0 ||
      !updatewire::ValidDigest(head.UpdaterSHA256))
    return base::Failf("recovery identity does not match this installation and user");
  if (auto verified =
          VerifyFile(RecoveryUpdaterPath(install_dir), head.UpdaterSize, head.UpdaterSHA256);
      !verified)
    return base::Fail(base::Wrap(verified.error(), "untrusted recovery Updater"));
  return std::optional<RecoveryHead>(std::move(head));
}

base::Result<> ValidateRoots(const std::string& install_dir, const std::string& local_app_data,
                             std::string_view product_id) {
  if (product_id != "Lumrik" && product_id != "Lumrik-Test") return base::Failf("unknown product");
  // A path that is its own parent is a volume root, which is refused.
  if (!paths::IsAbs(install_dir) || !paths::IsAbs(local_app_data) ||
      paths::Dir(paths::Clean(install_dir)) == paths::Clean(install_dir))
    return base::Failf("maintenance requires absolute non-root directories");
  LUMRIK_TRY(updatepayload::CheckPlainPath(install_dir));
  LUMRIK_TRY(updatepayload::CheckPlainPath(local_app_data));
  const std::string install = LUMRIK_TRY(CanonicalPath(install_dir));
  const std::string data = LUMRIK_TRY(CanonicalPath(local_app_data));
  // Both products are tested, whichever is being installed, so a test installation cannot overlap
  // the stable one's data or the reverse.
  for (const char* product : {"Lumrik", "Lumrik-Test"}) {
    const std::string product_data = paths::Join(data, product);
    // Covers equal, containing and contained. With data "/d", installing to "/d" fails because it
    // contains "/d/Lumrik", and "/d/Lumrik/app" fails because it lies inside.
    if (Same(install, product_data) || Child(install, product_data) || Child(product_data, install))
      return base::Failf("installation overlaps product user data");
  }
  LUMRIK_TRY(ValidateSystemInstallRoot(install));
  // The earlier checks saw the paths as given; these repeat them on the canonical forms and add
  // the product's data folder.
  LUMRIK_TRY(updatepayload::CheckPlainPath(install));
  LUMRIK_TRY(updatepayload::CheckPlainPath(data));
  LUMRIK_TRY(updatepayload::CheckPlainPath(paths::Join(data, std::string(product_id))));
  return base::Ok();
}

base::Result<> ValidateRuntime(const std::string& install_dir, std::string_view product_id,
                               const User& user, const std::optional<Record>& shared) {
  // Without a shared record there is nothing to compare, so the start is allowed.
  if (!shared) return base::Ok();
  LUMRIK_TRY(shared->Validate(install_dir, product_id));
  const std::string user_root = paths::Join(user.LocalAppData, std::string(product_id));
  LUMRIK_TRY(ValidateRoots(install_dir, user.LocalAppData, product_id));
  Record mine;
  if (auto read = ReadJSON(UserRecordPath(user_root), mine, MaxRecordSize); !read)
    return base::Fail(
        base::Wrap(read.error(), "当前用户运行时尚未匹配这份安装，请用相同版本安装包修复"));
  LUMRIK_TRY(mine.Validate(install_dir, product_id));
  // Both records passed Validate separately; this ties them together, so a user runtime left from
  // another installation or release is refused before any hashing.
  if (mine.UserSID != user.SID || mine.InstallationID != shared->InstallationID ||
      mine.ReleaseVersion != shared->ReleaseVersion)
    return base::Failf("当前用户运行时与共享程序版本不一致，请使用相同版本安装包修复后启动");
  bool launcher = false, gateway = false;
  int runtime = 0;
  // The shared record's list drives the check; the user's own record only had to match in identity
  // and version.
  for (const Component& c : shared->Components) {
    std::string base_dir;
    if (c.Root == "install" && (c.ID == "launcher" || c.ID == "gateway")) {
      const char* expected = c.ID == "launcher" ? "Launcher.exe" : "Portvane.exe";
      // The recorded path is pinned to the fixed program name, so an entry cannot claim the ID
      // "launcher" while pointing to another file.
      if (!base::text::EqualFoldASCII(c.Path, expected))
        return base::Failf("invalid core component path");
      (c.ID == "launcher" ? launcher : gateway) = true;
#ifndef _WIN32
      // The POSIX programs carry their names without ".exe", in their own letter case.
      const std::string program = c.ID == "launcher" ? "Launcher" : "Portvane";
      // Verified here rather than below, because the recorded path ends in ".exe" and the file on
      // disk does not. Size and digest still come from the record.
      if (auto verified = VerifyFile(paths::Join(install_dir, program), c.Size, c.SHA256);
          !verified)
        return base::Fail(
            base::WrapF(verified.error(), "安装组件校验失败 {}，请修复安装后启动", c.Path));
      continue;
#else
      base_dir = install_dir;
#endif
    } else if (c.Root == "user" && c.Owner == "runtime") {
      if (c.Path.size() <= 10 || !c.Path.starts_with("Chrome-bin/"))
        return base::Failf("unknown user runtime root");
      ++runtime;
      base_dir = user_root;
    } else {
      // Other components, such as user data or desktop entries, are not hashed at start.
      continue;
    }
    if (auto verified = VerifyFile(paths::JoinSlashed(base_dir, c.Path), c.Size, c.SHA256);
        !verified)
      return base::Fail(
          base::WrapF(verified.error(), "安装组件校验失败 {}，请修复安装后启动", c.Path));
  }
  // The loop checks only what is listed, so an entry left out would go unnoticed without this
  // test. One launcher, one gateway and at least one runtime file are the minimum.
  if (!launcher || !gateway || runtime == 0)
    return base::Failf("安装记录缺少必需组件，请修复安装后启动");
  return base::Ok();
}

// ---- Pins (portable part) -------------------------------------------------------

namespace detail {
base::Result<Release> OpenDirectoryPin(const std::string& path, bool share_write);
base::Result<Release> CreateGuard(const std::string& dir, const std::string& name);
base::Result<> MakeDirectory(const std::string& path, unsigned mode);
}  // namespace detail

base::Result<Release> PinDirectory(const std::string& path) {
  return detail::OpenDirectoryPin(path, false);
}

base::Result<Release> PinWritableDirectory(const std::string& path) {
  // The strict pin comes first and holds the directory while the guard file is created and the
  // sharing pin is opened.
  Release first = LUMRIK_TRY(detail::OpenDirectoryPin(path, false));
  auto id = NewID();
  if (!id) return base::Fail(id.error());
  auto guard = detail::CreateGuard(path, GuardFileName(*id));
  if (!guard) return base::Fail(base::Wrap(guard.error(), "create directory guard"));
  auto second = detail::OpenDirectoryPin(path, true);
  // Released only after the second open was tried, so on success the two pins overlap and the
  // directory is never unheld.
  first.Run();
  if (!second) return base::Fail(second.error());  // the guard goes with its owner
  // std::function needs copyable captures and Release can only be moved, so the pair sits behind a
  // shared pointer used by both lambdas.
  auto held = std::make_shared<std::pair<Release, Release>>(std::move(*second), std::move(*guard));
  return Release(
      [held] {
        // The directory pin goes before the guard, so the guard file is there for as long as the
        // pin is.
        held->first.Run();
        held->second.Run();
      },
      [held] { return held->first.Recheck(); });
}

base::Result<Release> PinAncestors(const std::string& path, const std::string& mutable_root,
                                   bool create, unsigned mode) {
  const auto upward = LUMRIK_TRY(updatepayload::detail::ComponentsUpward(path));
  auto pins = std::make_shared<std::vector<Release>>();
  // Releases the deepest level first, the reverse of pinning. Emptying the list makes a second run
  // do nothing.
  const auto releaseAll = [pins] {
    while (!pins->empty()) {
      pins->back().Run();
      pins->pop_back();
    }
  };
  bool inside = false;
  // Walks from the root down, so each parent is already pinned when its child is created and
  // pinned.
  for (auto it = upward.rbegin(); it != upward.rend(); ++it) {
    const bool root = it == upward.rbegin();
    if (!root && create) {
      if (auto made = detail::MakeDirectory(*it, mode); !made) {
        releaseAll();
        return base::Fail(made.error());
      }
    }
    // Once set, inside stays set for all deeper levels. For path /a/b/c with mutable_root /a/b,
    // "/" and /a get strict pins, /a/b and /a/b/c writable ones. If no level matches mutable_root,
    // every pin is strict.
    if (!inside && Same(*it, mutable_root)) inside = true;
    auto pin = inside ? PinWritableDirectory(*it) : PinDirectory(*it);
    if (!pin) {
      releaseAll();
      return base::Fail(pin.error());
    }
    pins->push_back(std::move(*pin));
  }
  return Release(releaseAll, [pins]() -> base::Result<> {
    // One moved or replaced level is enough to fail the whole chain.
    for (const Release& pin : *pins) LUMRIK_TRY(pin.Recheck());
    return base::Ok();
  });
}

base::Result<Release> EnsurePinnedDirectory(const std::string& path, unsigned mode) {
  // With path as its own mutable_root, only the last level is pinned writable and its ancestors
  // stay strict.
  return PinAncestors(path, path, true, mode);
}

}  // namespace lumrik::installstate
