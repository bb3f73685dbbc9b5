// Test helpers: a temporary directory removed with everything in it, and whole-file reads.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

namespace lumrik::base::testsupport {

struct ScratchDir {
  std::filesystem::path path;
  explicit ScratchDir(std::string_view prefix = "lumrik") {
#ifdef _WIN32
    // No mkdtemp: a random name, retried until this process created the directory.
    std::random_device random;
    for (;;) {
      path = std::filesystem::temp_directory_path() /
             (std::string(prefix) + "-" + std::to_string(random()));
      if (std::filesystem::create_directory(path)) break;
    }
#else
    std::string pattern =
        std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX");
    path = ::mkdtemp(pattern.data());
#endif
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace lumrik::base::testsupport
