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
// The folder that holds the page profile and the default install folder: $LOCALAPPDATA when it
// is an absolute path to a folder, else the user's XDG data folder (an absolute $XDG_DATA_HOME,
// else ~/.local/share). "" when no home folder is known: nothing is then kept.
std::string data_root();
// PROFILE_DIR's default: <data_root>/<BASE_NAME>-profile/WebView2, beside the install
// folders, never inside one, so installing keeps the profile. "" (a throw-away profile) when
// there is no data_root.
std::string default_profile_dir(const std::string& base_name);
// Where earlier versions kept the profile: <BASE_NAME>/WebView2 in the same root.
std::string earlier_profile_dir(const std::string& base_name);
// Moves a profile from earlier_profile_dir to default_profile_dir (one rename) when the
// new place is still free. True when it moved; a link, a missing folder or a failed rename leave everything as it was.
bool move_earlier_profile(const std::string& base_name);

}  // namespace pennoak::host
