#pragma once
// The plain message boxes of the maintenance switches and of failures before the window
// exists, titled "Pennoak". Without a native box they write to standard output (and
// confirm reads one line from standard input).
#include <iostream>
#include <string>

#include "platform/dialogs.h"

namespace pennoak::host {

class MessageBoxes {
 public:
  // `native` may be null (no display): every box takes the console fallback.
  explicit MessageBoxes(platform::Dialogs* native, std::ostream& out = std::cout, std::istream& in = std::cin)
      : native_(native), out_(out), in_(in) {}
  int info(const std::string& message);   // 0
  int fail(const std::string& message);   // 1
  // True for yes. The fallback prints the message and " [y/N] " and takes a line that,
  // trimmed and lower-cased, begins with "y".
  bool confirm(const std::string& message);

 private:
  bool show(bool error, const std::string& message);
  platform::Dialogs* native_;
  std::ostream& out_;
  std::istream& in_;
};

}  // namespace pennoak::host
