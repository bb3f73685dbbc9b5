/*
 * Formats the User-Agent strings from the version and channel handed in. The updater text is built
 * on the launcher text, so a change to the launcher's form changes both.
 */
#include "launcher/internal/useragent/useragent.hpp"

#include <fmt/format.h>

namespace lumrik::useragent {

std::string Launcher(std::string_view version, std::string_view channel) {
  return fmt::format("Lumrik-Launcher/{} (channel={})", version, channel);
}

std::string Updater(std::string_view version, std::string_view channel,
                    std::string_view current_version) {
  return fmt::format("{} Lumrik-Updater/{}", Launcher(version, channel), current_version);
}

std::string Control(std::string_view chromium_version, std::string_view version,
                    std::string_view channel) {
  std::string agent =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko)";
  // The token brings its own leading space, so leaving it out still leaves one space before
  // Safari.
  if (!chromium_version.empty()) agent += fmt::format(" Chrome/{}", chromium_version);
  agent += fmt::format(" Safari/537.36 Lumrik-Control/{} (channel={})", version, channel);
  return agent;
}

}  // namespace lumrik::useragent
