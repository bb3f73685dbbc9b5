// Files that readers only ever see whole: a temporary file written beside its target
// and moved over it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/file.hpp"
#include "base/result.hpp"

namespace lumrik::base {

// Moves source over destination, replacing it, and returns only once the move has
// reached the disk (Windows: MoveFileExW with replace-existing and write-through; POSIX:
// rename(2), then fsync of the destination's directory). The error is the system's own,
// not wrapped; its std::error_code is attached as a detail.
Result<> ReplaceFile(std::string_view source, std::string_view destination);

// A file created exclusively under a fresh name, removed when the object goes away unless
// it was moved over its destination first.
class TempFile {
 public:
  using RandomSource = std::function<std::uint32_t()>;

  // Creates dir/pattern with the last "*" replaced by a random decimal number (appended
  // when there is no "*"); a new number is drawn while the name exists. Mode 0600.
  static Result<TempFile> Create(std::string_view dir, std::string_view pattern);
  // As above with the numbers drawn from `random` (lets tests force name clashes).
  static Result<TempFile> Create(std::string_view dir, std::string_view pattern,
                                 const RandomSource& random);
  // In the directory of target, named by its base name, a dot, the number and suffix.
  static Result<TempFile> CreateBeside(std::string_view target, std::string_view suffix = ".tmp");

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& Path() const { return path_; }

  Result<> Write(std::string_view data);
  // Flushes the written data to disk.
  Result<> Sync();
  Result<> Close();
  // ReplaceFile(Path(), destination) after closing; once it succeeded there is nothing
  // left to remove.
  Result<> ReplaceInto(std::string_view destination);

 private:
  TempFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void Discard() noexcept;

  std::intptr_t handle_ = -1;  // -1 once closed
  std::string path_;           // empty once moved away or removed
};

// "op path: text" with the system's text in lower case, and a file::SystemError with the
// code, op and path as the detail.
Error FileOpError(std::string_view op, std::string_view path, std::error_code code);
// The system's text alone, with a file::SystemError holding only the code.
Error SystemCodeError(std::error_code code);

namespace atomic_replace_detail {
// The small set of file calls the primitives above stand on (one file per platform).
// Exclusive creation: the error's detail is std::errc::file_exists when the name is taken.
Result<std::intptr_t> CreateExclusive(const std::string& path);
Result<> WriteAll(std::intptr_t handle, const std::string& path, std::string_view data);
Result<> SyncHandle(std::intptr_t handle, const std::string& path);
Result<> CloseHandle(std::intptr_t handle, const std::string& path);
void RemoveQuietly(const std::string& path) noexcept;
Result<> MoveReplacing(std::string_view source, std::string_view destination);
}  // namespace atomic_replace_detail

}  // namespace lumrik::base
