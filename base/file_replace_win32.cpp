/*
 * Implements the raw file operations with Win32 handles carried as intptr_t. Paths arrive as UTF-8
 * and pass through Wide before they reach a wide-character call, so a malformed path fails before
 * the file system is touched. GetLastError values become an error with a readable text and a
 * SystemError detail, whose code goes through Code so that a taken name looks the same to callers
 * as on POSIX.
 */
#include <windows.h>

#include <string>
#include <system_error>

#include "base/file.hpp"
#include "base/file_replace_internal.hpp"
#include "base/win32_text.hpp"

namespace lumrik::base::file::replace_detail {

namespace {

std::error_code Code(DWORD err) {
  // Callers recognise a taken name by the portable condition.
  if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)
    return std::make_error_code(std::errc::file_exists);
  return std::error_code(static_cast<int>(err), std::system_category());
}

// Serves failures that have no single path to name, such as a conversion or a move between two
// names.
Error WindowsError(DWORD err) {
  return Error(win32::SystemMessage(err)).WithDetail(SystemError{Code(err), {}, {}});
}

Error PathError(std::string_view op, const std::string& path, DWORD err) {
  return Error(fmt::format("{} {}: {}", op, path, win32::SystemMessage(err)))
      .WithDetail(SystemError{Code(err), std::string(op), std::string(path)});
}

// UTF-8 to UTF-16; a NUL inside the path is refused as the conversion's own error.
Result<std::wstring> Wide(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return Fail(
        Error("invalid argument")
            .WithDetail(SystemError{std::make_error_code(std::errc::invalid_argument), {}, {}}));
  // MultiByteToWideChar treats a length of zero as an error, so empty text is answered here.
  if (text.empty()) return std::wstring();
  // The first call only measures. The length is passed explicitly, so no terminator is counted,
  // and malformed UTF-8 fails instead of being replaced.
  int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return Fail(WindowsError(::GetLastError()));
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), size);
  return out;
}

HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

Result<std::intptr_t> CreateExclusive(const std::string& path) {
  auto wide = Wide(path);
  // Errors from Wide carry no path, so it is added here.
  if (!wide) return Fail(Wrap(wide.error(), "open " + path));
  // CREATE_NEW fails when the name exists. The share mode of 0 keeps others from opening the file
  // until the handle is closed.
  HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(PathError("open", path, ::GetLastError()));
  return reinterpret_cast<std::intptr_t>(h);
}

Result<> WriteAll(std::intptr_t handle, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit length, so large data goes in pieces of at most 1 GiB: 2.5 GiB is
    // written as 1, 1 and 0.5.
    DWORD chunk = data.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(AsHandle(handle), data.data(), chunk, &written, nullptr))
      return Fail(PathError("write", path, ::GetLastError()));
    data.remove_prefix(written);
  }
  return Ok();
}

Result<> SyncHandle(std::intptr_t handle, const std::string& path) {
  if (!::FlushFileBuffers(AsHandle(handle))) return Fail(PathError("sync", path, ::GetLastError()));
  return Ok();
}

Result<> CloseHandle(std::intptr_t handle, const std::string& path) {
  // The leading :: selects the system function; without it the name would find this function.
  if (!::CloseHandle(AsHandle(handle))) return Fail(PathError("close", path, ::GetLastError()));
  return Ok();
}

void RemoveQuietly(const std::string& path) noexcept {
  // A path that cannot be converted is skipped, as there is no error to return.
  if (auto wide = Wide(path)) ::DeleteFileW(wide->c_str());
}

Result<> MoveReplacing(std::string_view source, std::string_view destination, bool wait_for_disk) {
  auto from = Wide(source);
  if (!from) return Fail(from.error());
  auto to = Wide(destination);
  if (!to) return Fail(to.error());
  // MOVEFILE_COPY_ALLOWED is not set, so a move to another volume fails rather than turning into a
  // copy and delete.
  const DWORD flags =
      MOVEFILE_REPLACE_EXISTING | (wait_for_disk ? MOVEFILE_WRITE_THROUGH : DWORD{0});
  if (!::MoveFileExW(from->c_str(), to->c_str(), flags))
    return Fail(WindowsError(::GetLastError()));
  return Ok();
}

}  // namespace lumrik::base::file::replace_detail
