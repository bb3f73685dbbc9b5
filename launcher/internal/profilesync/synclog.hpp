// Log lines of profile synchronisation (session calls, retry waits, object transfers,
// failed stages). They go to the launcher log; until the process-wide logger is wired
// in, to a sink that defaults to standard error and that tests can capture.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace lumrik::profilesync {

using LogSink = std::function<void(std::string_view line)>;

// Replaces the sink; an empty one restores standard error. Gives the previous sink.
LogSink SetLogSink(LogSink sink);
void logLine(std::string_view line);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace lumrik::profilesync
