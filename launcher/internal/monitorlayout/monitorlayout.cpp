/*
 * Decides which displays GetDisplays reports, falling back from the listed monitors to the primary
 * screen.
 */
#include "launcher/internal/monitorlayout/monitorlayout.hpp"

namespace lumrik::monitorlayout::detail {

std::vector<Display> DisplaysOrPrimary(std::optional<std::vector<Display>> monitors,
                                       Resolution primary_screen) {
  if (monitors && !monitors->empty()) return std::move(*monitors);
  // One zero dimension is enough for an empty result: 0x1080 gives no display.
  if (primary_screen.Width != 0 && primary_screen.Height != 0)
    return {Display{0, 0, primary_screen.Width, primary_screen.Height, true}};
  return {};
}

}  // namespace lumrik::monitorlayout::detail
