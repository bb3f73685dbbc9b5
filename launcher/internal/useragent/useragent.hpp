// The User-Agent texts of the launcher. They depend only on the build identity (and, for
// the control window, on the Chromium file version), passed in so that one test binary
// covers both release channels; the short forms take this build's values.
#pragma once

#include <string>
#include <string_view>

#include "lumrik/build_values.hpp"

namespace lumrik::useragent {

// "Lumrik-Launcher/<version> (channel=<channel>)": every request the launcher sends itself.
std::string Launcher(std::string_view version, std::string_view channel);

// The launcher's agent followed by " Lumrik-Updater/<current version>": every request of
// the self-update side.
std::string Updater(std::string_view version, std::string_view channel,
                    std::string_view current_version);

// The control window's Chromium agent; without a Chromium version there is no Chrome
// product token.
std::string Control(std::string_view chromium_version, std::string_view version,
                    std::string_view channel);

inline std::string Launcher() { return Launcher(build_values::kVersion, build_values::kChannel); }
inline std::string Updater(std::string_view current_version) {
  return Updater(build_values::kVersion, build_values::kChannel, current_version);
}
inline std::string Control(std::string_view chromium_version) {
  return Control(chromium_version, build_values::kVersion, build_values::kChannel);
}

}  // namespace lumrik::useragent
