#pragma once
// A window that shows a text to read and copy (the version report): a monospace text box
// without wrapping, a status label, "すべてコピー" and "閉じる".
#include <string>

namespace pennoak::platform {

// Shows the window and returns when it is closed. False when no window can be made (no
// display); then nothing was shown.
bool show_copyable(const std::string& title, const std::string& text);

}  // namespace pennoak::platform
