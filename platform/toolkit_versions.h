#pragma once
// The versions of the window toolkit's libraries installed for this program, read without
// linking them, so that programs without a window (pennoak-bridge) can name them too.
#include <string>

namespace pennoak::platform {

// "GTK 3.24.38, WebKitGTK 2.50.6"; a library that cannot be loaded reads "GTK 未検出".
std::string toolkit_versions();

}  // namespace pennoak::platform
