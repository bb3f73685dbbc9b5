// Windows: an entry's attributes decide before anything is opened. An entry marked as a
// reparse point (symbolic link, junction, mount point, any other tag) is removed itself,
// with RemoveDirectoryW when it stands for a directory and DeleteFileW otherwise, which
// never touch its target; only plain directories are listed and descended into.
// std::filesystem::remove_all of this toolchain follows junctions, so it is not used.
#include <windows.h>

#include <string>
#include <system_error>

#include "base/file.hpp"
#include "base/win32_text.hpp"

namespace lumrik::base::file {
namespace {

Error removeError(const std::wstring& path, DWORD code) {
  return FileOpError("remove", win32::Narrow(path),
                     std::error_code(static_cast<int>(code), std::system_category()));
}

bool gone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

Result<> removeEntry(const std::wstring& path, DWORD attributes);

Result<> removeContents(const std::wstring& path) {
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return {};
    return Fail(removeError(path, code));
  }
  Result<> result;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    result = removeEntry(path + L"\\" + name, found.dwFileAttributes);
    if (!result) break;
  } while (::FindNextFileW(search, &found));
  if (result) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_NO_MORE_FILES) result = Fail(removeError(path, code));
  }
  ::FindClose(search);
  return result;
}

Result<> deleteFile(const std::wstring& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY)
    ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  if (!::DeleteFileW(path.c_str()) && !gone(::GetLastError()))
    return Fail(removeError(path, ::GetLastError()));
  return {};
}

Result<> removeDirectory(const std::wstring& path) {
  if (!::RemoveDirectoryW(path.c_str()) && !gone(::GetLastError()))
    return Fail(removeError(path, ::GetLastError()));
  return {};
}

Result<> removeEntry(const std::wstring& path, DWORD attributes) {
  const bool directory = attributes & FILE_ATTRIBUTE_DIRECTORY;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return directory ? removeDirectory(path) : deleteFile(path, attributes);
  if (!directory) return deleteFile(path, attributes);
  LUMRIK_TRY(removeContents(path));
  return removeDirectory(path);
}

}  // namespace

Result<> RemoveTree(std::string_view pathText) {
  std::wstring path = win32::Widen(pathText);
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (gone(code)) return {};
    return Fail(removeError(path, code));
  }
  return removeEntry(path, attributes);
}

}  // namespace lumrik::base::file
