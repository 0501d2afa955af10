/*
 * Computes the window's first size, position and title as pure functions without shared state. The
 * size from window_size goes into window_position, which needs it to keep the window's far edges
 * on the screen.
 */
#include "host/window_geometry.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/files.h"
#include "common/app.h"

namespace pennoak::host {

Extent window_size(std::optional<Extent> screen) {
  if (!screen || screen->width <= 0 || screen->height <= 0) return {WINDOW_WIDTH, WINDOW_HEIGHT};
  // Whole-number part of the fractions, as the integer division of tenths would drift.
  const int w = static_cast<int>(0.9 * screen->width);
  const int h = static_cast<int>(0.85 * screen->height);
  // The minimum wins over a small screen, so the window can be larger than the screen: 640 x 400
  // gives 760 x 480.
  return {std::min(WINDOW_WIDTH, std::max(WINDOW_MIN_WIDTH, w)), std::min(WINDOW_HEIGHT, std::max(WINDOW_MIN_HEIGHT, h))};
}

std::optional<Point> window_position(std::optional<int> x, std::optional<int> y, std::optional<Extent> screen, Extent size) {
  if (!x || !y) return std::nullopt;
  Point p{*x, *y};
  if (screen && screen->width > 0 && screen->height > 0) {
    // The inner max stops a negative limit when the window is wider than the screen: 640 - 760
    // becomes 0.
    p.x = std::min(p.x, std::max(0, screen->width - size.width));
    p.y = std::min(p.y, std::max(0, screen->height - size.height));
  }
  // Still needed without a screen, where a configured -5 becomes 0.
  return Point{std::max(0, p.x), std::max(0, p.y)};
}

std::string window_title(const std::vector<std::string>& paths_to_open) {
  if (paths_to_open.empty()) return fmt::format("{}  {}", app::APP_NAME, app::APP_BUILD);
  return fmt::format("{} \u2014 {}  {}", files::file_name(paths_to_open.front()), app::APP_NAME, app::APP_BUILD);
}

std::string geometry_detail(Extent size, std::optional<Point> at) {
  return fmt::format("{}x{} 位置 {}", size.width, size.height, at ? fmt::format("{},{}", at->x, at->y) : std::string("中央"));
}

}  // namespace pennoak::host
