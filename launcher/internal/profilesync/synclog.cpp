/*
 * Hands each line to the sink set by SetLogSink, or to base::Log when there is none.
 */
#include "launcher/internal/profilesync/synclog.hpp"

#include <mutex>
#include <utility>

#include "base/log.hpp"

namespace lumrik::profilesync {
namespace {

std::mutex sinkMu;
LogSink& currentSink() {
  static LogSink sink;
  return sink;
}

}  // namespace

LogSink SetLogSink(LogSink sink) {
  std::lock_guard lock(sinkMu);
  return std::exchange(currentSink(), std::move(sink));
}

void logLine(std::string_view line) {
  LogSink sink;
  {
    // Copied under the lock but called outside it, so a sink may itself log or replace the sink
    // without deadlock.
    std::lock_guard lock(sinkMu);
    sink = currentSink();
  }
  if (sink) {
    sink(line);
    return;
  }
  base::Log(line);
}

}  // namespace lumrik::profilesync
