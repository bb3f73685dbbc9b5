// The process-wide logger. Every line is one write: prefix, optional date and time,
// the message, and a line feed when the message has none, so lines of concurrent tasks
// and processes appending to one file never mix. Until an output is set, lines go to
// standard error with date and time and no prefix.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace lumrik::base {

enum LogFlags : unsigned {
  kLogDate = 1u << 0,          // 2026/01/23
  kLogTime = 1u << 1,          // 01:23:23
  kLogMicroseconds = 1u << 2,  // 01:23:23.123123 (implies the time)
  kLogUTC = 1u << 5,           // UTC instead of local time
};
inline constexpr unsigned kLogStandardFlags = kLogDate | kLogTime;

// Where log lines go. Write receives one whole line, line feed included.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual Result<> Write(std::string_view line) = 0;
  // True when lines of concurrent tasks may be written at the same time; otherwise the
  // logger hands them over one at a time.
  virtual bool TakesConcurrentWrites() const { return false; }
};

// Writes each line with a single write(2) to fd, which the caller keeps open (and,
// for a shared file, opened with O_APPEND).
std::shared_ptr<LogOutput> FdLogOutput(int fd);

// The logger's settings, taken and put back by whoever redirects it for a while.
struct LoggerSettings {
  std::shared_ptr<LogOutput> output;
  unsigned flags = kLogStandardFlags;
  std::string prefix;
};
LoggerSettings CurrentLoggerSettings();
void RestoreLoggerSettings(LoggerSettings settings);

void SetLogOutput(std::shared_ptr<LogOutput> output);
void SetLogFlags(unsigned flags);
void SetLogPrefix(std::string prefix);

// Writes one line. A failing output loses the line; logging never fails its caller.
void Log(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// The line as the logger writes it, for the given time.
std::string FormatLogLine(std::string_view prefix, unsigned flags,
                          std::chrono::system_clock::time_point when, std::string_view message);

}  // namespace lumrik::base
