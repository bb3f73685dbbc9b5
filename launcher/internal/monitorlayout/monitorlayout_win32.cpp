// Windows: the monitors' full rectangles (not their work areas) in enumeration order.
#include <windows.h>

#include "launcher/internal/monitorlayout/monitorlayout.hpp"

namespace lumrik::monitorlayout {

namespace {
BOOL CALLBACK addMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM param) {
  MONITORINFO info{};
  info.cbSize = sizeof(info);  // 40
  if (GetMonitorInfoW(monitor, &info)) {
    const RECT& r = info.rcMonitor;
    reinterpret_cast<std::vector<Display>*>(param)->push_back(
        Display{r.left, r.top, r.right - r.left, r.bottom - r.top,
                (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
  }
  return TRUE;  // a monitor that cannot be read is skipped; the enumeration goes on
}
}  // namespace

std::vector<Display> GetDisplays() {
  std::vector<Display> monitors;
  std::optional<std::vector<Display>> listed;
  if (EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&monitors)))
    listed = std::move(monitors);
  return detail::DisplaysOrPrimary(
      std::move(listed), Resolution{GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)});
}

std::optional<Point> GetCursorPosition() {
  POINT p;
  if (!GetCursorPos(&p)) return std::nullopt;
  return Point{p.x, p.y};
}

}  // namespace lumrik::monitorlayout
