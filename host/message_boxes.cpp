/*
 * Tries the native box first and falls back to the console streams when there is none or it
 * throws; the error flag reaches only the native box, so on the console both kinds look alike.
 */
#include "host/message_boxes.h"

#include "common/text.h"
#include "common/app.h"

namespace pennoak::host {

bool MessageBoxes::show(bool error, const std::string& message) {
  if (native_) {
    try {
      native_->show_message(error, std::string(app::APP_NAME), message);
      return true;
    } catch (...) {
    }
  }
  out_ << message << "\n";
  out_.flush();
  return false;
}

int MessageBoxes::info(const std::string& message) {
  show(false, message);
  return 0;
}

int MessageBoxes::fail(const std::string& message) {
  show(true, message);
  return 1;
}

bool MessageBoxes::confirm(const std::string& message) {
  if (native_) {
    try {
      return native_->native_yes_no(std::string(app::APP_NAME), message);
    } catch (...) {
    }
  }
  out_ << message << " [y/N] ";
  out_.flush();
  std::string line;
  // End of input counts as no, so an unattended run does not confirm.
  if (!std::getline(in_, line)) return false;
  return text::lower(text::trim(line)).starts_with("y");
}

}  // namespace pennoak::host
