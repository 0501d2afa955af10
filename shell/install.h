#pragma once
// `--install [folder]`: copies the program into a folder of the user's (by default
// "pennoak" under $LOCALAPPDATA, else $XDG_DATA_HOME or ~/.local/share) and registers the
// `.md` association for the copy. Installing empties the folder first, so it refuses every
// folder it cannot prove empty or its own, mount roots, the home folder and its parents,
// links, and folders inside the program's own (or holding it); it asks before deleting
// anything. Every outcome is a message box; the result is the switch's exit status.
#include <string>
#include <vector>

#include "host/message_boxes.h"

namespace pennoak::shell {

// DEFAULT_INSTALL_DIR.
std::string default_install_dir();
// Whether the program runs as one executable (its built-in files are not in or below its
// own folder).
bool single_file_build(const std::string& here, const std::string& bundle);

// 0 when the copy was made and registered; 1 when refused, answered no or failed.
int install(host::MessageBoxes& boxes, const std::string& target = "");

// "/" and the root of every mount point.
bool is_root_path(const std::string& path);
// Whether the folder may be emptied: missing, empty, holding only marks of an earlier
// installation, or holding the executable `exe_name` itself (as a file).
bool looks_like_install(const std::string& target, const std::string& exe_name);
// Deletes every entry (a link as a link); the names that stayed, in listing order.
std::vector<std::string> clear_dir(const std::string& target);

}  // namespace pennoak::shell
