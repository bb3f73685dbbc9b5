/*
 * Builds new content under a temporary name and then renames it over the destination, so the
 * destination is never rewritten in place. Create draws random names until one can be created
 * exclusively, and the resulting TempFile holds an open handle and a path. Write and Sync need
 * that handle open. MoveInto closes it if necessary, renames the file and clears the path, which
 * keeps the destructor from removing anything. The system calls themselves sit behind
 * replace_detail.
 */
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#include "base/file.hpp"
#include "base/file_replace_internal.hpp"
#include "base/utf8path.hpp"

namespace lumrik::base::file {

namespace {

// Gives up after as many clashes as the name space makes implausible.
constexpr int kMaxAttempts = 10000;

// The engine is per thread, so concurrent callers share no state and need no lock; each thread
// seeds its own on first use.
std::uint32_t DefaultRandom() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<std::uint32_t>(engine());
}

// Comparing with the portable condition lets one test serve each platform's own error codes.
bool NameTaken(const Error& err) {
  const auto* sys = err.As<SystemError>();
  return sys && sys->code == std::errc::file_exists;
}

// The product's messages carry system texts in lower case ("permission denied").
std::string LowerFirst(std::string text) {
  // "Permission denied" becomes "permission denied", while a text that opens with two capitals,
  // such as an acronym, stays as it is.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

Error FileOpError(std::string_view op, std::string_view path, std::error_code code) {
  return Error(fmt::format("{} {}: {}", op, path, LowerFirst(code.message())))
      .WithDetail(SystemError{code, std::string(op), std::string(path)});
}

Error SystemCodeError(std::error_code code) {
  return Error(LowerFirst(code.message())).WithDetail(SystemError{code, {}, {}});
}

Result<> ReplaceFile(std::string_view source, std::string_view destination) {
  return replace_detail::MoveReplacing(source, destination);
}

Result<TempFile> TempFile::Create(std::string_view dir, std::string_view pattern) {
  return Create(dir, pattern, DefaultRandom);
}

Result<TempFile> TempFile::Create(std::string_view dir, std::string_view pattern,
                                  const RandomSource& random) {
  std::string prefix(pattern);
  std::string suffix;
  // The last star marks where the number goes: "state.json.*.tmp" with 7 gives "state.json.7.tmp".
  // Without a star the number ends the name.
  if (auto star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  // CreateBeside passes an empty directory when its target is a bare file name.
  std::filesystem::path base = dir.empty() ? std::filesystem::path(".") : base::PathFromUTF8(dir);
  for (int attempt = 0;; ++attempt) {
    std::string name = prefix + std::to_string(random()) + suffix;
    std::string path = (base / base::PathFromUTF8(name)).string();
    auto handle = replace_detail::CreateExclusive(path);
    if (handle) return TempFile(*handle, std::move(path));
    // Only a clash is worth another draw. Any other error, such as a missing directory, is
    // returned at once, and so is the 10000th clash.
    if (!NameTaken(handle.error()) || attempt + 1 >= kMaxAttempts) return Fail(handle.error());
  }
}

Result<TempFile> TempFile::CreateBeside(std::string_view target, std::string_view suffix) {
  std::filesystem::path path(base::PathFromUTF8(target));
  std::string pattern = path.filename().string() + ".*" + std::string(suffix);
  return Create(path.parent_path().string(), pattern);
}

// The source is left with -1 and an empty path, so its destructor neither closes nor removes what
// now belongs here.
TempFile::TempFile(TempFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::exchange(other.path_, {})) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Discard();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempFile::~TempFile() { Discard(); }

void TempFile::Discard() noexcept {
  // Closing comes before removal because the Windows handle is opened without sharing, which would
  // block the deletion.
  if (handle_ != -1) (void)replace_detail::CloseHandle(std::exchange(handle_, -1), path_);
  if (!path_.empty()) replace_detail::RemoveQuietly(std::exchange(path_, {}));
}

Result<> TempFile::Write(std::string_view data) {
  if (handle_ == -1) return Fail(Errorf("write {}: file already closed", path_));
  return replace_detail::WriteAll(handle_, path_, data);
}

Result<> TempFile::Sync() {
  if (handle_ == -1) return Fail(Errorf("sync {}: file already closed", path_));
  return replace_detail::SyncHandle(handle_, path_);
}

Result<> TempFile::Close() {
  if (handle_ == -1) return Fail(Errorf("close {}: file already closed", path_));
  // The handle is given up before the result is known, so Discard cannot close the same handle
  // again after a failure.
  return replace_detail::CloseHandle(std::exchange(handle_, -1), path_);
}

Result<> TempFile::ReplaceInto(std::string_view destination) {
  return MoveInto(destination, /*wait_for_disk=*/true);
}

Result<> TempFile::ReplaceIntoUnsynced(std::string_view destination) {
  return MoveInto(destination, /*wait_for_disk=*/false);
}

Result<> TempFile::MoveInto(std::string_view destination, bool wait_for_disk) {
  if (handle_ != -1) LUMRIK_TRY(Close());
  // If the move fails, path_ is still set and the destructor removes the temporary file.
  LUMRIK_TRY(replace_detail::MoveReplacing(path_, destination, wait_for_disk));
  path_.clear();
  return Ok();
}

}  // namespace lumrik::base::file
