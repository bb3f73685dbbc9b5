#include <cstdlib>

#include "launcher/internal/runtimepaths/runtimepaths.hpp"

namespace lumrik::runtimepaths {

std::string LocalAppData() {
  // An explicitly set LOCALAPPDATA wins even when empty, so that its absence can be
  // reported the way the Windows program reports it.
  if (const char* v = std::getenv("LOCALAPPDATA")) return v;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return xdg;
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::string(home) + "/.local/share";
  return "";
}

}  // namespace lumrik::runtimepaths
