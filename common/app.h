#pragma once
// Program constants and the folders fixed when the process starts.
#include <string>
#include <string_view>

namespace pennoak::app {

inline constexpr std::string_view APP_NAME = "Pennoak";
inline constexpr std::string_view APP_VERSION = "10.35";
inline constexpr std::string_view APP_BUILD = "1.1.0.004_20260930_171054";

struct Folders {
  std::string here;       // HERE: the running executable's folder
  std::string bundle;     // BUNDLE: built-in support files (_internal beside it, else HERE)
  std::string base_name;  // BASE_NAME: the executable's name without extension
  std::string executable; // full path of the running executable
};

// Works the folders out from the running executable (/proc/self/exe).
Folders detect_folders();
// The folders of this run; detect_folders() until set_folders() says otherwise.
const Folders& folders();
void set_folders(Folders f);

}  // namespace pennoak::app
