// The entry point's parts: the command switch, the exit code and the launcher log.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/result.hpp"

namespace lumrik::launcher {

using Arguments = std::vector<std::string>;
using Operation = std::function<base::Result<>()>;
using Printer = std::function<base::Result<>(std::string_view)>;

bool isBuildInfoCommand(const Arguments& args);
// "shutdown" for exactly "--shutdown", else "run".
std::string commandName(const Arguments& args);

// The --build-info line: the build metadata as one JSON object and a line feed.
base::Result<std::string> buildInfoLine();

// Exactly "--build-info" prints the build identity, exactly "--shutdown" runs shutdown,
// anything else runs run. print defaults to standard output.
base::Result<> runCommand(const Arguments& args, const Operation& run, const Operation& shutdown,
                          const Printer& print = nullptr);

// The whole process: log, command, exit code 0 or 1.
int runMain(const Arguments& args);

// Before anything is printed: standard output and error as the platform needs them.
void prepareStandardStreams();

// The open launcher log; the process-wide logger writes to it until Close.
class LauncherLogSession {
 public:
  ~LauncherLogSession();
  LauncherLogSession(const LauncherLogSession&) = delete;
  LauncherLogSession& operator=(const LauncherLogSession&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  bool CrashOutputEnabled() const { return crash_output_enabled_; }
  // Restores the logger's previous output and closes the file; later calls do nothing.
  base::Result<> Close();

 private:
  friend base::Result<std::unique_ptr<LauncherLogSession>> startLauncherLoggingFor(
      std::string_view, std::string_view, std::chrono::system_clock::time_point);
  LauncherLogSession() = default;

  std::filesystem::path path_;
  int file_ = -1;
  base::LoggerSettings previous_;
  bool crash_output_enabled_ = false;
};

// YYMMDD + "_launcher.log" for the local date of now.
std::string logFileName(std::chrono::system_clock::time_point now);

base::Result<std::unique_ptr<LauncherLogSession>> startLauncherLogging(
    std::chrono::system_clock::time_point now);
base::Result<std::unique_ptr<LauncherLogSession>> startLauncherLoggingFor(
    std::string_view install_dir, std::string_view local_app_data,
    std::chrono::system_clock::time_point now);

// Sends the report of a fatal fault of the process to fd as well as standard error.
base::Result<> EnableCrashOutput(int fd);
base::Result<> DisableCrashOutput();

}  // namespace lumrik::launcher
