#pragma once
// The application window's picture: the web view's own snapshot, which includes what the
// GPU draws, taken on the main thread while the caller waits. The screen is the display's
// root window.
#include "platform/capture.h"
#include "platform/linux/web_window.h"

namespace pennoak::platform {

class WindowCapture : public Capture {
 public:
  explicit WindowCapture(WebWindow& window) : window_(window) {}
  std::optional<Pixels> window() override;
  std::optional<Pixels> screen() override;

 private:
  WebWindow& window_;
};

}  // namespace pennoak::platform
