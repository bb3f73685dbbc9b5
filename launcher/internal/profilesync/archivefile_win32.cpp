// Windows: the package's open files are C runtime descriptors over Win32 handles; reads
// and positional writes go to the handle, and a new file is created without following a
// reparse point at its name.
#include <windows.h>
// windows.h first: io.h and the CRT's descriptors build on it.
#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>

#include <algorithm>

#include "base/file_win32.hpp"
#include "base/win32_text.hpp"
#include "launcher/internal/profilesync/archivefile.hpp"

namespace lumrik::profilesync {
namespace {

base::Error winError(std::string_view op, const std::string& path, DWORD code) {
  return base::file::win32::SystemFailure(op, path, code);
}

// The handle is borrowed: the descriptor still owns it, so callers must not close it.
HANDLE handleOf(const base::file::File& file) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(file.Handle()));
}

}  // namespace

base::Error NotFoundError(std::string_view op, const std::string& path) {
  return winError(op, path, ERROR_FILE_NOT_FOUND);
}

base::Result<std::size_t> ReadFileSome(base::file::File& file, char* buffer, std::size_t size) {
  DWORD got = 0;
  // ReadFile counts in 32 bits. Without the cap, a 4 GiB request would be cast to 0 and look like
  // the end of the file; with it, one call returns at most 1 GiB.
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(handleOf(file), buffer, want, &got, nullptr)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF) return std::size_t{0};
    return base::Fail(winError("read", file.Path(), code));
  }
  return static_cast<std::size_t>(got);
}

base::Result<> WriteFileAt(base::file::File& file, std::uint64_t offset, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // The handle is used synchronously; the structure only carries the 64-bit offset, split in two
    // halves. Position 0x140000000 gives Offset 0x40000000 and OffsetHigh 1. It is rebuilt for
    // each piece because the position advances with done.
    OVERLAPPED at{};
    std::uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD wrote = 0;
    DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    // A failure here leaves the pieces already written in the file.
    if (!::WriteFile(handleOf(file), data.data() + done, piece, &wrote, &at))
      return base::Fail(winError("write", file.Path(), ::GetLastError()));
    done += wrote;
  }
  return {};
}

base::Result<> TruncateFile(base::file::File& file) {
  HANDLE h = handleOf(file);
  LARGE_INTEGER zero{};
  // SetEndOfFile cuts at the current position, so the move to 0 must come first. The position
  // stays at 0 afterwards.
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h))
    return base::Fail(winError("truncate", file.Path(), ::GetLastError()));
  return {};
}

std::optional<std::int64_t> ModificationTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // This call describes a symbolic link itself, not its target.
  if (!::GetFileAttributesExW(base::win32::Widen(path).c_str(), GetFileExInfoStandard, &data))
    return std::nullopt;
  // The two halves are joined into one 64-bit count before dividing. A count of 116444736000000000
  // becomes 11644473600 seconds, which the subtraction turns into 0, the start of 1970; earlier
  // times come out negative.
  ULARGE_INTEGER t{};
  t.LowPart = data.ftLastWriteTime.dwLowDateTime;
  t.HighPart = data.ftLastWriteTime.dwHighDateTime;
  // 100 ns steps since 1601 to seconds since 1970.
  return static_cast<std::int64_t>(t.QuadPart / 10000000ULL) - 11644473600LL;
}

DosTimestamp LocalDosTime(std::int64_t unixSeconds) {
  const auto t = static_cast<__time64_t>(unixSeconds);
  std::tm local{};
  // A moment the runtime cannot convert yields a default DosTimestamp rather than an error.
  if (_localtime64_s(&local, &t) != 0) return {};
  return DosTimeOf(local);
}

base::Result<std::size_t> ReadFileAt(const base::file::File& file, std::uint64_t offset,
                                     char* buffer, std::size_t size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(handleOf(file), buffer, want, &got, &at)) {
    DWORD code = ::GetLastError();
    // With an explicit offset, a synchronous read starting at or past the end fails with this code
    // instead of succeeding with 0 bytes, so it must be turned into the 0 that callers expect.
    if (code == ERROR_HANDLE_EOF) return std::size_t{0};
    return base::Fail(winError("read", file.Path(), code));
  }
  return static_cast<std::size_t>(got);
}

}  // namespace lumrik::profilesync
