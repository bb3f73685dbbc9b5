#include "launcher/internal/profilesync/synclog.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace lumrik::profilesync {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const LogSink>& currentSink() {
  static std::shared_ptr<const LogSink> sink;
  return sink;
}

}  // namespace

LogSink SetLogSink(LogSink sink) {
  std::lock_guard lock(sinkMutex());
  auto previous = currentSink();
  currentSink() = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  return previous ? *previous : LogSink{};
}

void syncLog(std::string_view line) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = currentSink();
  }
  if (sink) {
    (*sink)(line);
    return;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace lumrik::profilesync
