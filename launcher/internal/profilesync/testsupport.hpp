// Helpers shared by the package's tests: a temporary directory and small file utilities.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves the declaration of environ to the program; runProgram walks it to pass the
// inherited environment on.
extern char** environ;

namespace lumrik::profilesync::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string.
    std::string pattern = (fs::temp_directory_path() / "profilesync-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    // The canonical form, so that expected messages match what the guard reports.
    path_ = fs::canonical(pattern);
  }
  ~TempDir() {
    // With an error_code a failed removal is dropped instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  fs::path path_;
};

inline void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the content can be read back at
  // once. An existing file is truncated.
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline unsigned modeOf(const fs::path& p) {
  // The zeroed struct makes a path that lstat cannot read give 0. A symbolic link reports its own
  // mode, not its target's.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

inline std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list rather than an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs a program of the build's bin/ directory to its end and gives its exit code.
inline int runProgram(const std::string& name, std::vector<std::string> args,
                      const std::vector<std::string>& extraEnv = {}) {
  std::string path = std::string(LUMRIK_BIN_DIR) + "/" + name;
  args.insert(args.begin(), path);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The extra variables go before the inherited ones, so a lookup that takes the first match sees
  // the override.
  std::vector<std::string> env(extraEnv);
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A program ended by a signal gives -1, the same as one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace lumrik::profilesync::testing
