// Where profile synchronisation writes its own lines (the launcher log once the program
// points it there; standard error until then). Tests keep the lines they need.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace lumrik::profilesync {

using LogSink = std::function<void(std::string_view line)>;

// Replaces the sink and gives back the previous one.
LogSink SetLogSink(LogSink sink);
void syncLog(std::string_view line);

template <class... Args>
void syncLogf(fmt::format_string<Args...> format, Args&&... args) {
  syncLog(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace lumrik::profilesync
