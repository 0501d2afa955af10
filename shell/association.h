#pragma once
// The `.md` association on the XDG desktop. `register_exe` writes the desktop entry
// Pennoaker.app.desktop into $XDG_DATA_HOME/applications (Exec runs the executable on the
// file), our icon, and makes the entry the user's default for text/markdown and
// text/x-markdown in $XDG_CONFIG_HOME/mimeapps.list, keeping every other line of that file.
// `unregister` takes our entry, icon and defaults out again and leaves everyone else's.
// `association_info` reads the same files back for the version report. Both switches end
// with a message box; reading never fails.
// A program installed by the system's package has its desktop entry PACKAGE_DESKTOP_ID from
// the package: there `register_exe` only makes that entry the user's default and writes no
// entry or icon of its own, and `unregister` only takes that default out again.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/message_boxes.h"

namespace pennoak::shell {

inline constexpr std::string_view PROGID = "Pennoaker.app";
inline constexpr std::string_view DESKTOP_ID = "Pennoaker.app.desktop";
inline constexpr std::string_view PACKAGE_DESKTOP_ID = "org.pennoak.Pennoak.desktop";
inline constexpr std::string_view ICON_NAME = "pennoak";
inline const std::vector<std::string_view> MIME_TYPES = {"text/markdown", "text/x-markdown"};

// The XDG base folders in force (environment, then the XDG base directory defaults). Empty
// config_home/data_home when neither the variable nor HOME gives one.
struct XdgDirs {
  std::string config_home, data_home;
  std::vector<std::string> config_dirs, data_dirs;
  std::vector<std::string> desktops;  // $XDG_CURRENT_DESKTOP, lower-cased
};
XdgDirs xdg_dirs();

// The Exec value written for `exe` (all files of a launch to one process); nullopt when the
// path cannot be carried by a desktop entry (control characters, invalid UTF-8) or would
// not be started by GLib (a "%" in it).
std::optional<std::string> open_command(const std::string& exe);
// Why `exe` cannot be registered, as the error box says it; nullopt when it can.
std::optional<std::string> unregistrable(const std::string& exe);

// Writes the association for `exe` ("" for the running executable) and shows the
// confirmation: 0. A file that cannot be written shows the error box: 1.
int register_exe(host::MessageBoxes& boxes, const std::string& exe = "");
// Removes what register_exe wrote; failures are passed over. Always 0 after its message.
int unregister(host::MessageBoxes& boxes);

// The association record: available, user_choice, progid, ours, our_command, command,
// target, matches (null where unknown).
nlohmann::ordered_json association_info();

// The executable of a command line (an Exec value): the first argument, unquoted; "" for an
// empty command. A bare name is looked up on PATH.
std::string command_exe(std::string_view command);
// Whether two paths name the same file (device and inode); false when either is empty or
// does not exist.
bool same_path(const std::string& a, const std::string& b);

}  // namespace pennoak::shell
