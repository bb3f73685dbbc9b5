/*
 * Redirects the process-wide logger and the crash output to a log file named after the day, and
 * undoes this when the session ends. Starting resolves and creates the log folder, opens the file,
 * remembers the logger's settings and only then changes them; the returned session owns the
 * descriptor. Close releases the crash output, then the logger, then the file, and the destructor
 * runs it too but drops its error.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "base/file.hpp"
#include "base/utf8path.hpp"
#include "launcher/internal/app/app.hpp"
#include "launcher/internal/runtimepaths/runtimepaths.hpp"
#include "launcher/launcher.hpp"

namespace lumrik::launcher {
namespace fs = std::filesystem;
namespace {
std::error_code Errno() { return std::error_code(errno, std::system_category()); }
}  // namespace

// Local time, not UTC, decides the day: 7 March 2025 gives 250307_launcher.log.
std::string logFileName(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return fmt::format("{:02}{:02}{:02}_launcher.log", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday);
}

LauncherLogSession::~LauncherLogSession() { (void)Close(); }

base::Result<> LauncherLogSession::Close() {
  // A session that never opened its file, or is already closed, has nothing to undo.
  if (file_ < 0) return base::Ok();
  std::optional<base::Error> crash_error;
  if (crash_output_enabled_) {
    crash_error = base::ErrorOf(DisableCrashOutput());
    crash_output_enabled_ = false;
  }
  // Crash output and logger must let go of the descriptor before it is closed, or later lines
  // would go to a closed or reused one.
  base::RestoreLoggerSettings(std::move(previous_));
  std::optional<base::Error> file_error;
  const int fd = std::exchange(file_, -1);
#ifdef _WIN32
  const int synced = ::_commit(fd);
#else
  const int synced = ::fsync(fd);
#endif
  if (synced != 0) file_error = base::file::FileOpError("sync", path_.string(), Errno());
  // The descriptor is closed even after a failed sync, and the sync error then takes precedence
  // over a close error.
  if (::close(fd) != 0 && !file_error)
    file_error = base::file::FileOpError("close", path_.string(), Errno());
  return base::FromOptional(base::Error::Join({std::move(crash_error), std::move(file_error)}));
}

base::Result<std::unique_ptr<LauncherLogSession>> startLauncherLogging(
    std::chrono::system_clock::time_point now) {
  const fs::path exe = LUMRIK_TRY(app::ExecutablePath());
  return startLauncherLoggingFor(exe.parent_path().string(), runtimepaths::LocalAppData(), now);
}

base::Result<std::unique_ptr<LauncherLogSession>> startLauncherLoggingFor(
    std::string_view install_dir, std::string_view local_app_data,
    std::chrono::system_clock::time_point now) {
  const runtimepaths::Paths paths = LUMRIK_TRY(runtimepaths::Resolve(install_dir, local_app_data));
  std::error_code ec;
  fs::create_directories(paths.LauncherLogDir, ec);
  if (ec) return base::Fail(base::file::FileOpError("mkdir", paths.LauncherLogDir.string(), ec));

  std::unique_ptr<LauncherLogSession> session(new LauncherLogSession);
  session->path_ = paths.LauncherLogDir / base::PathFromUTF8(logFileName(now));
  // O_APPEND: every launcher process of the day adds whole lines to the same file.
#ifdef _WIN32
  session->file_ =
      ::_wopen(session->path_.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
#else
  session->file_ = ::open(session->path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
#endif
  // file_ is still negative here, so destroying the session leaves the logger's settings alone.
  if (session->file_ < 0)
    return base::Fail(base::file::FileOpError("open", session->path_.string(), Errno()));

  session->previous_ = base::CurrentLoggerSettings();
  base::SetLogOutput(base::FdLogOutput(session->file_));
  base::SetLogFlags(base::kLogDate | base::kLogTime | base::kLogMicroseconds);
  base::SetLogPrefix(fmt::format("launcher[{}] ", ::getpid()));

  // A failure here does not stop the launcher: the logger already writes to the file, which then
  // records the error.
  if (auto crash = EnableCrashOutput(session->file_); !crash) {
    base::Logf("configure crash output: {}", crash.error().Text());
  } else {
    session->crash_output_enabled_ = true;
  }
  return session;
}

}  // namespace lumrik::launcher
