#pragma once
// Pictures of the application's window and of the whole display, for reports.
#include <cstdint>
#include <optional>
#include <vector>

namespace pennoak::platform {

// Blue, green, red and an unused byte per pixel; rows top to bottom, no gap between rows.
struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgrx;
};

class Capture {
 public:
  virtual ~Capture() = default;
  // The application's own window as it draws itself; nullopt without one.
  virtual std::optional<Pixels> window() = 0;
  // The whole display (every monitor); nullopt without a display.
  virtual std::optional<Pixels> screen() = 0;
};

}  // namespace pennoak::platform
