#include <charconv>

#include "base/text.hpp"
#include "launcher/internal/browser/browser.hpp"

namespace lumrik::browser {

using monitorlayout::Display;
using monitorlayout::Point;

namespace {

std::optional<int> PositiveInt(std::string_view text) {
  text = base::text::TrimSpace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

struct Size {
  int width, height;
};

std::optional<Size> findWindowSize(const std::vector<std::string>& args) {
  constexpr std::string_view kSize = "--window-size=";
  for (const auto& a : args) {
    if (!a.starts_with(kSize)) continue;
    std::string_view rest = std::string_view(a).substr(kSize.size());
    auto comma = rest.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto w = PositiveInt(rest.substr(0, comma));
    auto h = PositiveInt(rest.substr(comma + 1));
    if (!w || !h) return std::nullopt;
    return Size{*w, *h};
  }
  return std::nullopt;
}

const Display* selectDisplay(const std::vector<Display>& displays,
                             std::optional<std::int64_t> index, std::optional<Point> cursor) {
  if (displays.empty()) return nullptr;
  if (index && *index == -1 && cursor) {
    for (const auto& d : displays)
      if (cursor->X >= d.X && cursor->X < d.X + d.Width && cursor->Y >= d.Y &&
          cursor->Y < d.Y + d.Height)
        return &d;
  }
  if (index && *index >= 0 && *index < static_cast<std::int64_t>(displays.size()))
    return &displays[static_cast<std::size_t>(*index)];
  for (const auto& d : displays)
    if (d.Primary) return &d;
  return &displays.front();
}

}  // namespace

std::vector<std::string> AppendCenterWindowArgsOn(std::vector<std::string> args, bool enabled,
                                                  std::optional<std::int64_t> display_index,
                                                  const std::vector<Display>& displays,
                                                  std::optional<Point> cursor) {
  if (!enabled) return args;
  for (const auto& a : args)
    if (a.starts_with("--window-position=")) return args;
  const auto size = findWindowSize(args);
  if (!size) return args;
  const Display* d = selectDisplay(displays, display_index, cursor);
  if (!d || size->width >= d->Width || size->height >= d->Height) return args;
  // The window is smaller than the display, so both halves are positive.
  const int x = d->X + (d->Width - size->width) / 2;
  const int y = d->Y + (d->Height - size->height) / 2;
  args.push_back(fmt::format("--window-position={},{}", x, y));
  return args;
}

std::vector<std::string> AppendCenterWindowArgs(std::vector<std::string> args, bool enabled,
                                                std::optional<std::int64_t> display_index) {
  if (!enabled) return args;
  return AppendCenterWindowArgsOn(std::move(args), enabled, display_index,
                                  monitorlayout::GetDisplays(), monitorlayout::GetCursorPosition());
}

}  // namespace lumrik::browser
