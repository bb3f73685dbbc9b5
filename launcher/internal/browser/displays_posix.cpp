// No desktop to ask on POSIX: one primary display and no cursor position.
#include "launcher/internal/browser/browser.hpp"

namespace lumrik::browser {

std::vector<Display> GetDisplays() { return {Display{0, 0, 1920, 1080, true}}; }
std::optional<Point> GetCursorPosition() { return std::nullopt; }

}  // namespace lumrik::browser
