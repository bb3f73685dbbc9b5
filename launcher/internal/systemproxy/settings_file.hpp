// POSIX: where the stand-in of the user's Internet Settings lives. The file holds one
// JSON object with "autoDetect" (bool), "autoConfigURL", "proxy" and "proxyBypass"
// (texts), the four values WinHTTP reports. Like the Windows settings it belongs to the
// user, not to one release channel: it lies in the local application data folder
// (LOCALAPPDATA, else XDG_DATA_HOME, else ~/.local/share).
#pragma once

#include <filesystem>

namespace lumrik::systemproxy {

inline constexpr const char* kSettingsFileName = "Internet Settings.json";
std::filesystem::path SettingsFilePath();

}  // namespace lumrik::systemproxy
