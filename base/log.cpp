#include "base/log.hpp"

#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace lumrik::base {
namespace {

class FdOutput final : public LogOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd), concurrent_(AppendedFile(fd)) {}
  bool TakesConcurrentWrites() const override { return concurrent_; }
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
  // The system keeps each write to a file opened for appending whole and apart from the
  // others; a pipe or terminal does so only for short writes.
  static bool AppendedFile(int fd) {
#ifdef _WIN32
    (void)fd;
    return false;
#else
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && (flags & O_APPEND);
#endif
  }

  int fd_;
  bool concurrent_;
};

// Lines are written under a shared hold of the settings lock and the settings change under
// an exclusive one: once a change has returned, no line is still on its way to the old
// output. Opens of many environments at once all log, so they must not queue behind each
// other's writes where the system keeps the writes apart anyway.
class SettingsLock {
 public:
#ifdef _WIN32
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  void lock_shared() { mu_.lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
#else
  // Writer-preferring, so that a settings change is not starved by a steady stream of lines.
  SettingsLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&mu_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  void lock() { pthread_rwlock_wrlock(&mu_); }
  void unlock() { pthread_rwlock_unlock(&mu_); }
  void lock_shared() { pthread_rwlock_rdlock(&mu_); }
  void unlock_shared() { pthread_rwlock_unlock(&mu_); }

 private:
  pthread_rwlock_t mu_;
#endif
};

struct Logger {
  SettingsLock mu;
  std::mutex serialMu;  // for outputs that take one write at a time
  LoggerSettings settings{FdLogOutput(STDERR_FILENO), kLogStandardFlags, ""};
};

Logger& TheLogger() {
  static Logger* logger = new Logger;  // never destroyed: logging may run during exit
  return *logger;
}

}  // namespace

std::shared_ptr<LogOutput> FdLogOutput(int fd) { return std::make_shared<FdOutput>(fd); }

LoggerSettings CurrentLoggerSettings() {
  Logger& l = TheLogger();
  std::shared_lock lock(l.mu);
  return l.settings;
}

void RestoreLoggerSettings(LoggerSettings settings) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  if (!settings.output) settings.output = FdLogOutput(STDERR_FILENO);
  l.settings = std::move(settings);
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
}

void SetLogPrefix(std::string prefix) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  l.settings.prefix = std::move(prefix);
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
  std::shared_lock lock(l.mu);
  const std::string line = FormatLogLine(l.settings.prefix, l.settings.flags, now, message);
  LogOutput& output = *l.settings.output;
  if (output.TakesConcurrentWrites()) {
    (void)output.Write(line);
    return;
  }
  std::lock_guard serial(l.serialMu);
  (void)output.Write(line);
}

}  // namespace lumrik::base
