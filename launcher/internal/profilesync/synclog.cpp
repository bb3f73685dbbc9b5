#include "launcher/internal/profilesync/synclog.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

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
    std::lock_guard lock(sinkMu);
    sink = currentSink();
  }
  if (sink) {
    sink(line);
    return;
  }
  std::string out(line);
  if (out.empty() || out.back() != '\n') out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace lumrik::profilesync
