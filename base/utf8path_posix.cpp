/*
 * Nothing here validates or converts: the native path is already a byte string, so malformed UTF-8
 * survives a round trip.
 */
#include "base/utf8path.hpp"

namespace lumrik::base {

std::filesystem::path PathFromUTF8(std::string_view utf8) {
  return std::filesystem::path(std::string(utf8));
}

std::string PathToUTF8(const std::filesystem::path& path) { return path.native(); }

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

}  // namespace lumrik::base
