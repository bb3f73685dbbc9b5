// The one conversion between the program's UTF-8 text and file system paths. On Windows
// a std::filesystem::path made from a std::string reads it in the ANSI code page, while
// path::string() gives UTF-8, so a direct conversion breaks every name outside ASCII.
// Convert through these, never directly. On POSIX both are the bytes as they are.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace lumrik::base {

// Invalid UTF-8 becomes U+FFFD on Windows; nothing throws.
std::filesystem::path PathFromUTF8(std::string_view utf8);
std::string PathToUTF8(const std::filesystem::path& path);

// std::fopen by path: on Windows through _wfopen, since fopen reads its name in the ANSI
// code page too.
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode);

}  // namespace lumrik::base
