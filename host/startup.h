#pragma once
// The host's start-up steps, shared by the window program and pennoak-bridge.
#include <string>
#include <vector>

#include "common/app.h"
#include "host/page_select.h"
#include "host/settings.h"

namespace pennoak::host {

struct Host {
  app::Folders folders;
  Viewer viewer;
  Config config;
  std::string config_path;               // CONFIG_PATH
  std::string profile_dir;               // PROFILE_DIR after its default
  std::vector<std::string> paths_to_open;  // existing files of the command line, absolute
};

// Folders, editor page, settings, profile folder; then the files to open from the
// arguments after the program name.
Host start_up(int argc, char** argv);
// Arguments that do not begin with "-" and name existing files (not folders), made
// absolute, in command-line order.
std::vector<std::string> paths_to_open(const std::vector<std::string>& args);
// PROFILE_DIR's default: $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share; then
// <BASE_NAME>/WebView2.
std::string default_profile_dir(const std::string& base_name);

}  // namespace pennoak::host
