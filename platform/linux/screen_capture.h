#pragma once
// The display's root window through Xlib: works without a toolkit, so the headless bridge
// can take the screen too. No window of its own: window() answers nullopt.
#include "platform/capture.h"

namespace pennoak::platform {

class ScreenCapture : public Capture {
 public:
  std::optional<Pixels> window() override { return std::nullopt; }
  std::optional<Pixels> screen() override;
};

// The root window of $DISPLAY; nullopt when there is no X display.
std::optional<Pixels> capture_root_window();

}  // namespace pennoak::platform
