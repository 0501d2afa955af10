#pragma once
// The desktop's file opener and file manager, reached through GIO and D-Bus. Needs no
// display of its own; the clipboard is left to the window (it needs a display).
#include "platform/shell.h"

namespace pennoak::platform {

class DesktopShell : public Shell {
 public:
  // PENNOAK_OPEN_COMMAND, when set, names a program run as `<program> open <path>` or
  // `<program> reveal <path>` in place of the desktop's handlers (kiosk set-ups, tests).
  DesktopShell();
  void open_default(const std::string& path) override;
  // A file manager or opener still running after 5 s is left to run on its own.
  void reveal(const std::string& path, bool select) override;
  // Without a display there is no clipboard: throws.
  void set_clipboard(const std::string& text) override;
  std::string default_program(const std::string& mime) override;

 private:
  std::string override_;
};

}  // namespace pennoak::platform
