// Windows: the monitors' full rectangles in enumeration order, else the primary screen.
#include <windows.h>

#include "launcher/internal/browser/browser.hpp"

namespace lumrik::browser {

namespace {
BOOL CALLBACK AddMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM param) {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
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
  std::vector<Display> displays;
  if (EnumDisplayMonitors(nullptr, nullptr, AddMonitor, reinterpret_cast<LPARAM>(&displays)) &&
      !displays.empty())
    return displays;
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  if (w != 0 && h != 0) return {Display{0, 0, w, h, true}};
  return {};
}

std::optional<Point> GetCursorPosition() {
  POINT p;
  if (!GetCursorPos(&p)) return std::nullopt;
  return Point{p.x, p.y};
}

}  // namespace lumrik::browser
