#pragma once
// The window's first size, position and title.
#include <optional>
#include <string>
#include <vector>

namespace pennoak::host {

inline constexpr int WINDOW_WIDTH = 1280, WINDOW_HEIGHT = 820;
inline constexpr int WINDOW_MIN_WIDTH = 760, WINDOW_MIN_HEIGHT = 480;

struct Extent {
  int width = 0, height = 0;
  bool operator==(const Extent&) const = default;
};
struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// 1280 × 820 within 0.9 × 0.85 of the first screen and no smaller than 760 × 480; 1280 × 820
// when the screen is unknown.
Extent window_size(std::optional<Extent> screen);
// nullopt (centred) when either configured coordinate is; otherwise kept on the screen
// when it is known, never negative.
std::optional<Point> window_position(std::optional<int> x, std::optional<int> y, std::optional<Extent> screen, Extent size);
// "Pennoak  <build>", or "<first file's name> — Pennoak  <build>" with paths to open.
std::string window_title(const std::vector<std::string>& paths_to_open);
// "{w}x{h} 位置 {x},{y}" or "... 位置 中央".
std::string geometry_detail(Extent size, std::optional<Point> at);

}  // namespace pennoak::host
