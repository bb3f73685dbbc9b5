// The file layer: owned descriptors, path guards and protected files, files that readers
// only ever see whole (atomic replace), and the recursive removal that never follows a
// link. Nothing in or beside a browser user data directory (or the plugin cache) is used
// through a link (a reparse point on Windows), files created here are readable by the
// process user (and the system) only, and files read back must be exactly the plain file
// that was asked for. Failures of system calls carry a SystemError with the call, the
// path and the code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"

namespace lumrik::base::file {

// "cache synchronization path contains a reparse point"; the guard and the opener wrap it.
extern const base::Error ErrReparsePoint;

// The system error behind a failure, the one detail every file and system call error
// carries: the code (errno on POSIX, GetLastError on Windows, both as the system
// category), the call that failed and the path it was given (empty when it had none).
struct SystemError {
  std::error_code code;
  std::string call;
  std::string path;
  bool NotFound() const;
};
bool IsNotFound(const base::Error& err);

// "op path: text" with the system's text in lower case, and a SystemError with the code,
// op and path as the detail.
base::Error FileOpError(std::string_view op, std::string_view path, std::error_code code);
// The system's text alone, with a SystemError holding only the code.
base::Error SystemCodeError(std::error_code code);

enum class EntryKind { Regular, Directory, Link, Other };

// An entry's own information (links not followed) or an open file's.
struct FileInfo {
  EntryKind kind = EntryKind::Other;
  std::uint64_t device = 0;  // volume serial number on Windows
  std::uint64_t index = 0;   // file index on Windows, inode on POSIX
  std::int64_t size = 0;

  bool Regular() const { return kind == EntryKind::Regular; }
  bool SameFile(const FileInfo& other) const {
    return device == other.device && index == other.index;
  }
};

// The entry's own information; nullopt when it does not exist.
base::Result<std::optional<FileInfo>> InspectEntry(const std::string& path);

// Closes a C runtime descriptor (a POSIX descriptor, or one over a Win32 handle); path
// names it in the error.
base::Result<> CloseDescriptor(int fd, const std::string& path);

// An open file that synchronisation created or reads; closed on destruction.
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }
  int Handle() const { return fd_; }

  // Writes all bytes; a partial write is the error "short write".
  base::Result<> Write(std::string_view data);
  // At most max bytes from the current position.
  base::Result<std::string> ReadUpTo(std::size_t max);
  base::Result<> Flush();  // to disk
  base::Result<FileInfo> Info() const;
  base::Result<> Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// "<prefix><random><suffix>": 16 hexadecimal digits, from the system's random source.
std::string TemporaryFileName(std::string_view prefix, std::string_view suffix);

// A new file "<prefix><random><suffix>" in dir, created exclusively.
base::Result<File> CreateTemporaryFile(const std::string& dir, std::string_view prefix,
                                       std::string_view suffix);

// The whole file; nullopt when it does not exist. Errors read "open <path>: <system text>"
// or "read <path>: ...", the system's text in lower case.
base::Result<std::optional<std::string>> ReadOptionalFile(const std::filesystem::path& path);

// The directory and its missing parents, with the given permission for new ones.
base::Result<> CreateDirectories(const std::string& dir, unsigned mode);

// The names in a directory ("." and ".." left out); nullopt when it does not exist.
base::Result<std::optional<std::vector<std::string>>> ListDirectoryNames(const std::string& dir);

// Removes a file; a missing file is no error.
base::Result<> RemoveFile(const std::string& path);

// Whether name is "<prefix><16 lower-case hexadecimal digits><suffix>", the shape of every
// name TemporaryFileName makes.
bool IsTemporaryName(std::string_view name, std::string_view prefix, std::string_view suffix);

// Whether the entry (not followed when it is a link) belongs to the process user.
base::Result<bool> EntryOwnedByProcessUser(const std::string& path);

// Moves an entry to another name on the same volume.
base::Result<> RenamePath(const std::string& from, const std::string& to);

// Closes a temporary file and removes its name when the operation that made it ends, on
// every path (after a successful move the name is gone and the removal does nothing).
class TemporaryName {
 public:
  explicit TemporaryName(File& file) : file_(file), path_(file.Path()) {}
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName() {
    (void)file_.Close();
    (void)RemoveFile(path_);
  }

 private:
  File& file_;
  std::string path_;
};

// The path made absolute against the current directory and cleaned lexically.
base::Result<std::string> AbsolutePath(std::string_view path);

// The path guard: refuses a path when an existing component from the root down to the
// path itself is a link, or an existing ancestor is not a directory.
base::Result<> RejectPathReparsePoints(std::string_view path);

// Yes when info (taken without following the entry) says link, or the platform marks
// the entry as a reparse point.
base::Result<bool> PathEntryIsReparsePoint(const std::string& path, const FileInfo& info);

// Gives a freshly created file its protected access (process user and system only),
// after checking that its name still leads to this very file.
base::Result<> ProtectFile(File& file);

// Read-only open of a file synchronisation reads back: guarded, not through a link, its
// final path the asked path, a plain file of 1 byte up to maximumSize.
struct OpenedFile {
  File file;
  FileInfo info;
};
base::Result<OpenedFile> OpenGuardedFile(std::string_view path, std::int64_t maximumSize);

// Opens a file read-only without following a link at its name (the opener's raw step).
base::Result<File> OpenNoFollow(const std::string& path);
// Creates path for writing (0600 on POSIX); fails when anything, a link included, already
// has the name, and never follows a link there.
base::Result<File> CreateNewFile(const std::string& path);
// Path texts compared the way the platform's file system compares names.
bool SamePathText(std::string_view a, std::string_view b);

// The final path of an open file, as the system resolves it.
base::Result<std::string> FinalHandlePath(const File& file);
// The long, canonical form of a path (no short names), cleaned.
base::Result<std::string> CanonicalPath(std::string_view path);
// A final path without its extended-length prefix ("\\?\UNC\" becomes "\\"), cleaned by
// the Windows path rules.
std::string NormalizeFinalWindowsPath(std::string_view path);

// ---- files that readers only ever see whole -------------------------------------------

// Moves source over destination, replacing it, and returns only once the move has
// reached the disk (Windows: MoveFileExW with replace-existing and write-through; POSIX:
// rename(2), then fsync of the destination's directory). The error is the system's own,
// not wrapped; its std::error_code is attached as a detail.
base::Result<> ReplaceFile(std::string_view source, std::string_view destination);

// A file created exclusively under a fresh name beside its destination, removed when the
// object goes away unless it was moved over its destination first.
class TempFile {
 public:
  using RandomSource = std::function<std::uint32_t()>;

  // Creates dir/pattern with the last "*" replaced by a random decimal number (appended
  // when there is no "*"); a new number is drawn while the name exists. Mode 0600.
  static base::Result<TempFile> Create(std::string_view dir, std::string_view pattern);
  // As above with the numbers drawn from `random` (lets tests force name clashes).
  static base::Result<TempFile> Create(std::string_view dir, std::string_view pattern,
                                       const RandomSource& random);
  // In the directory of target, named by its base name, a dot, the number and suffix.
  static base::Result<TempFile> CreateBeside(std::string_view target,
                                             std::string_view suffix = ".tmp");

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& Path() const { return path_; }

  base::Result<> Write(std::string_view data);
  // Flushes the written data to disk.
  base::Result<> Sync();
  base::Result<> Close();
  // ReplaceFile(Path(), destination) after closing; once it succeeded there is nothing
  // left to remove.
  base::Result<> ReplaceInto(std::string_view destination);
  // As ReplaceInto, without waiting for the move to reach the disk: for a file made anew
  // before each use, which a crash may lose without harm. Readers see it at once.
  base::Result<> ReplaceIntoUnsynced(std::string_view destination);

 private:
  TempFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void Discard() noexcept;
  base::Result<> MoveInto(std::string_view destination, bool wait_for_disk);

  std::intptr_t handle_ = -1;  // -1 once closed
  std::string path_;           // empty once moved away or removed
};

// ---- removal ---------------------------------------------------------------------------

// Removes path with everything below it. At every depth a symbolic link, junction or other
// reparse point is removed itself, so what it points at survives; a path that is itself
// such a link loses only the link. A missing path is no error. Failures carry the call and
// the path ("remove <path>: <system text>") with a SystemError as the detail; removal
// stops at the first one.
base::Result<> RemoveTree(std::string_view path);

}  // namespace lumrik::base::file
