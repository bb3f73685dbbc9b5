// The displays of the user's desktop with their full rectangles in virtual-screen
// coordinates, and the cursor position, for placing windows.
#pragma once

#include <optional>
#include <vector>

namespace lumrik::monitorlayout {

struct Display {
  int X = 0, Y = 0, Width = 0, Height = 0;  // X and Y negative left of or above the primary
  bool Primary = false;
  friend bool operator==(const Display&, const Display&) = default;
};

struct Point {
  int X = 0, Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Resolution {
  int Width = 0, Height = 0;
};

// The monitors in enumeration order; without monitor information, one primary display at
// the origin of the primary screen's size; else none.
std::vector<Display> GetDisplays();
std::optional<Point> GetCursorPosition();

namespace detail {
// The rule behind GetDisplays, over what the system reported.
std::vector<Display> DisplaysOrPrimary(std::optional<std::vector<Display>> monitors,
                                       Resolution primary_screen);
}  // namespace detail

}  // namespace lumrik::monitorlayout
