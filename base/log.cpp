#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace lumrik::base {
namespace {

class FdOutput final : public LogOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  Result<> Write(std::string_view line) override {
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failf("write log: {}", std::strerror(errno));
      }
      line.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }

 private:
  int fd_;
};

// Lines are formatted outside the write lock, so that concurrent tasks queue only for
// the write itself. The format a line was made with is checked again under the lock: a
// line never reaches an output with another output's prefix and flags.
struct LineFormat {
  unsigned flags;
  std::string prefix;
};

struct Logger {
  std::mutex mu;  // settings and writes; taken before formatMu
  LoggerSettings settings{FdLogOutput(STDERR_FILENO), kLogStandardFlags, ""};
  std::mutex formatMu;
  std::shared_ptr<const LineFormat> format =
      std::make_shared<const LineFormat>(LineFormat{kLogStandardFlags, ""});

  // With mu held.
  void settingsChanged() {
    auto next = std::make_shared<const LineFormat>(LineFormat{settings.flags, settings.prefix});
    std::lock_guard lock(formatMu);
    format = std::move(next);
  }
  std::shared_ptr<const LineFormat> currentFormat() {
    std::lock_guard lock(formatMu);
    return format;
  }
};

Logger& TheLogger() {
  static Logger* logger = new Logger;  // never destroyed: logging may run during exit
  return *logger;
}

}  // namespace

std::shared_ptr<LogOutput> FdLogOutput(int fd) { return std::make_shared<FdOutput>(fd); }

LoggerSettings CurrentLoggerSettings() {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  return l.settings;
}

void RestoreLoggerSettings(LoggerSettings settings) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  if (!settings.output) settings.output = FdLogOutput(STDERR_FILENO);
  l.settings = std::move(settings);
  l.settingsChanged();
}

void SetLogOutput(std::shared_ptr<LogOutput> output) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  l.settings.output = output ? std::move(output) : FdLogOutput(STDERR_FILENO);
}

void SetLogFlags(unsigned flags) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  l.settings.flags = flags;
  l.settingsChanged();
}

void SetLogPrefix(std::string prefix) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  l.settings.prefix = std::move(prefix);
  l.settingsChanged();
}

std::string FormatLogLine(std::string_view prefix, unsigned flags,
                          std::chrono::system_clock::time_point when, std::string_view message) {
  std::string line(prefix);
  if (flags & (kLogDate | kLogTime | kLogMicroseconds)) {
    const auto since_epoch = when.time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
#ifdef _WIN32
    if (flags & kLogUTC) {
      gmtime_s(&tm, &t);
    } else {
      localtime_s(&tm, &t);
    }
#else
    if (flags & kLogUTC) {
      gmtime_r(&t, &tm);
    } else {
      localtime_r(&t, &tm);
    }
#endif
    if (flags & kLogDate)
      line += fmt::format("{:04}/{:02}/{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    if (flags & (kLogTime | kLogMicroseconds)) {
      line += fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
      if (flags & kLogMicroseconds) {
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs).count();
        line += fmt::format(".{:06}", micros);
      }
      line += ' ';
    }
  }
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void Log(std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  Logger& l = TheLogger();
  const auto format = l.currentFormat();
  std::string line = FormatLogLine(format->prefix, format->flags, now, message);
  std::lock_guard lock(l.mu);
  if (l.format != format) line = FormatLogLine(l.settings.prefix, l.settings.flags, now, message);
  (void)l.settings.output->Write(line);
}

}  // namespace lumrik::base
