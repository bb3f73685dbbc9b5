// POSIX stand-in of the Windows desktop: a file of ours (named by LUMRIK_DESKTOP) that
// holds the top-level windows in z-order, the foreground window, attached input, the
// displays and the cursor. The Chromium stand-in registers its windows here; the
// launcher's focus and display code reads and changes them. Every change holds an
// exclusive lock on the file, so separate processes see one consistent desktop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace lumrik::desktop {

struct Window {
  std::uint64_t Handle = 0;
  int PID = 0;
  std::uint64_t Thread = 0;
  bool Visible = true;
  std::uint64_t Owner = 0;  // 0: no owner
  bool Minimized = false;
  bool Topmost = false;
};

struct Display {
  int X = 0, Y = 0, Width = 0, Height = 0;
  bool Primary = false;
};

struct Point {
  int X = 0, Y = 0;
};

// Input of thread From attached to thread To.
struct Attachment {
  std::uint64_t From = 0, To = 0;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

struct State {
  std::uint64_t Next = 1;       // the next window handle
  std::vector<Window> Windows;  // front first
  std::uint64_t Foreground = 0;
  std::vector<Attachment> Attached;
  std::optional<std::vector<Display>> Displays;  // absent: no monitor list
  std::optional<Point> Cursor;
};

// The desktop file of this process (LUMRIK_DESKTOP), empty when there is no desktop.
std::string Path();

// A missing file is an empty desktop.
base::Result<State> Read(const std::string& path);
// Reads, changes and writes the desktop under its lock.
base::Result<> Update(const std::string& path, const std::function<void(State&)>& change);

// Registers a window at the front and gives its handle.
base::Result<std::uint64_t> AddWindow(const std::string& path, Window window);
base::Result<> RemoveWindowsOf(const std::string& path, int pid);

}  // namespace lumrik::desktop

namespace lumrik::base::json {
template <>
struct Record<desktop::Window> {
  using T = desktop::Window;
  static constexpr auto fields = std::tuple{
      Field("handle", &T::Handle),   Field("pid", &T::PID),     Field("thread", &T::Thread),
      Field("visible", &T::Visible), Field("owner", &T::Owner), Field("minimized", &T::Minimized),
      Field("topmost", &T::Topmost)};
};
template <>
struct Record<desktop::Display> {
  using T = desktop::Display;
  static constexpr auto fields =
      std::tuple{Field("x", &T::X), Field("y", &T::Y), Field("width", &T::Width),
                 Field("height", &T::Height), Field("primary", &T::Primary)};
};
template <>
struct Record<desktop::Attachment> {
  using T = desktop::Attachment;
  static constexpr auto fields = std::tuple{Field("from", &T::From), Field("to", &T::To)};
};
template <>
struct Record<desktop::Point> {
  using T = desktop::Point;
  static constexpr auto fields = std::tuple{Field("x", &T::X), Field("y", &T::Y)};
};
template <>
struct Record<desktop::State> {
  using T = desktop::State;
  static constexpr auto fields = std::tuple{Field("next", &T::Next),
                                            Field("windows", &T::Windows),
                                            Field("foreground", &T::Foreground),
                                            Field("attached", &T::Attached),
                                            Field("displays", &T::Displays),
                                            Field("cursor", &T::Cursor)};
};
}  // namespace lumrik::base::json
