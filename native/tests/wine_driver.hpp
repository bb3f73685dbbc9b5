// Drives the 32-bit test host under Wine: one Wine process runs a whole script of plug-in
// calls, because Wine starts slowly.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace lumrik::native::testing {

// A line the host printed, split at tabs and unescaped: for a call, the command's name
// followed by the stack from the top down (the error text first).
using Line = std::vector<std::string>;

class HostScript {
 public:
  // Pushes the arguments (the first on top) and calls the command.
  HostScript& Call(const std::string& command, const std::vector<std::string>& args = {});
  // The same on a new thread that ends after the call (a small stack, like a worker's).
  HostScript& Thread(const std::string& command, const std::vector<std::string>& args = {});
  HostScript& Raw(const std::vector<std::string>& fields);
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Runs the script in one host process (in the given working directory, if any) and gives
// its output lines.
std::vector<Line> RunHost(const HostScript& script,
                          const std::filesystem::path& working_directory = {});

// A fresh directory for one test on the prefix's drive C:, as a Linux path and as C:\...
struct WineDirectory {
  std::filesystem::path unix_path;
  std::string windows_path;
};
WineDirectory FreshDirectory(const std::string& name);
std::filesystem::path DriveC();
// Linux path to Z:\... for the host's own files.
std::string ZPath(const std::filesystem::path& path);

void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);

// Runs a Linux program with the Wine environment; gives its exit code, output in *output.
int RunProgram(const std::vector<std::string>& argv, std::string* output,
               const std::filesystem::path& working_directory = {});

}  // namespace lumrik::native::testing
