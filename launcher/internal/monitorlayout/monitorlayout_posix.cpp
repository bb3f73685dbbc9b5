// POSIX: the displays and cursor of our desktop stand-in; without one (or without a
// display list in it) one primary 1920x1080 screen and no cursor position.
#include "launcher/internal/browser/desktop/desktop.hpp"
#include "launcher/internal/monitorlayout/monitorlayout.hpp"

namespace lumrik::monitorlayout {

namespace {
constexpr Resolution kPrimaryScreen{1920, 1080};

std::optional<desktop::State> desktopState() {
  const std::string path = desktop::Path();
  if (path.empty()) return std::nullopt;
  auto state = desktop::Read(path);
  if (!state) return std::nullopt;
  return std::move(*state);
}
}  // namespace

std::vector<Display> GetDisplays() {
  std::optional<std::vector<Display>> monitors;
  if (auto state = desktopState(); state && state->Displays) {
    monitors.emplace();
    for (const auto& d : *state->Displays)
      monitors->push_back(Display{d.X, d.Y, d.Width, d.Height, d.Primary});
  }
  return detail::DisplaysOrPrimary(std::move(monitors), kPrimaryScreen);
}

std::optional<Point> GetCursorPosition() {
  auto state = desktopState();
  if (!state || !state->Cursor) return std::nullopt;
  return Point{state->Cursor->X, state->Cursor->Y};
}

}  // namespace lumrik::monitorlayout
