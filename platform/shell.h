#pragma once
// What the desktop does for us: open a file with its program, show a file in the file
// manager, hold clipboard text. Failures throw std::runtime_error with the system's text.
#include <string>

namespace pennoak::platform {

class Shell {
 public:
  virtual ~Shell() = default;
  // Opens the file, or a web address, with the desktop's default program for it.
  virtual void open_default(const std::string& path) = 0;
  // Shows a folder in the file manager, or the folder of a file with the file selected.
  virtual void reveal(const std::string& path, bool select) = 0;
  virtual void set_clipboard(const std::string& text) = 0;
  // File name of the program that opens files of this MIME type, "" when none is known.
  virtual std::string default_program(const std::string& /*mime*/) { return ""; }
};

}  // namespace pennoak::platform
