// A temporary directory removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace lumrik::credential {

struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string pattern = std::filesystem::temp_directory_path() / "credential-XXXXXX";
    path = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace lumrik::credential
