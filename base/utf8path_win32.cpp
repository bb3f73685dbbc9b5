/*
 * Goes through UTF-16, the native form of a Windows path, in both directions, and widens the mode
 * too because _wfopen takes both arguments wide.
 */
#include "base/utf8path.hpp"
#include "base/win32_text.hpp"

namespace lumrik::base {

std::filesystem::path PathFromUTF8(std::string_view utf8) {
  return std::filesystem::path(win32::Widen(utf8));
}

std::string PathToUTF8(const std::filesystem::path& path) { return win32::Narrow(path.native()); }

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
  return _wfopen(path.c_str(), win32::Widen(mode).c_str());
}

}  // namespace lumrik::base
