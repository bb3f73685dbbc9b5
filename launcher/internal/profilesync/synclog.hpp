// Log lines of profile synchronisation (session calls, retry waits, object transfers,
// failed stages). They go to the launcher log through the process-wide logger, unless a
// test has set a sink of its own.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace lumrik::profilesync {

using LogSink = std::function<void(std::string_view line)>;

// Replaces the sink; an empty one restores the process-wide logger. Gives the previous sink.
LogSink SetLogSink(LogSink sink);
void logLine(std::string_view line);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace lumrik::profilesync
