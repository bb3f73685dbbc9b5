/*
 * Supplies the Windows answers for CheckPlainPath: ComponentsUpward lists a path and its parents
 * up to the volume root, and LookupComponent classifies one component without following it.
 * Symbolic links are told apart from other reparse points, such as junctions, because
 * CheckPlainPath words its refusal differently.
 */
#include <windows.h>

#include "base/win32_text.hpp"
#include "base/winpath.hpp"
#include "internal/updatepayload/updatepayload.hpp"

namespace lumrik::updatepayload::detail {

base::Result<Kind> LookupComponent(const std::string& path) {
  // A volume root (drive or share) has no directory entry of its own; it is never a link.
  if (base::winpath::Dir(path) == base::winpath::Clean(path)) return Kind::kPlain;
  const std::wstring wide = base::win32::Widen(path);
  WIN32_FIND_DATAW data;
  HANDLE find =
      FindFirstFileExW(wide.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Kind::kMissing;
    return base::Failf("Lstat {}: {}", path, base::win32::SystemMessage(code));
  }
  FindClose(find);
  // dwReserved0 holds the reparse tag only when the reparse attribute is set, so the attribute is
  // tested first.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      data.dwReserved0 == IO_REPARSE_TAG_SYMLINK)
    return Kind::kLink;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return base::Failf("GetFileAttributes {}: {}", path,
                       base::win32::SystemMessage(GetLastError()));
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? Kind::kReparsePoint : Kind::kPlain;
}

base::Result<std::vector<std::string>> ComponentsUpward(const std::string& path) {
  std::string p = path;
  if (!base::winpath::IsAbs(p)) {
    wchar_t buffer[32768];
    const DWORD n = GetFullPathNameW(base::win32::Widen(path).c_str(), 32768, buffer, nullptr);
    // On success n excludes the terminating null; a larger value would be the size needed, with no
    // usable text in buffer.
    if (n == 0 || n >= 32768)
      return base::Failf("abs {}: {}", path, base::win32::SystemMessage(GetLastError()));
    p = base::win32::Narrow(std::wstring_view(buffer, n));
  }
  p = base::winpath::Clean(p);
  std::vector<std::string> out;
  while (true) {
    out.push_back(p);
    const std::string parent = base::winpath::Dir(p);
    // Dir of a volume root gives the root itself, which ends the loop.
    if (parent == p) break;
    p = parent;
  }
  return out;
}

std::string JoinRelative(const std::string& dir, std::string_view relative) {
  std::string rel(relative);
  for (char& c : rel)
    if (c == '/') c = '\\';
  return base::winpath::Join({dir, rel});
}

}  // namespace lumrik::updatepayload::detail
