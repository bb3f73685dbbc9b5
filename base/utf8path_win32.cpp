#include "base/utf8path.hpp"
#include "base/win32_text.hpp"

namespace lumrik::base {

std::filesystem::path PathFromUTF8(std::string_view utf8) {
  return std::filesystem::path(win32::Widen(utf8));
}

std::string PathToUTF8(const std::filesystem::path& path) { return win32::Narrow(path.native()); }

}  // namespace lumrik::base
