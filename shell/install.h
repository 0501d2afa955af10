#pragma once
// `--install [folder]`: copies the program into a folder of the user's (by default
// "pennoak" under $LOCALAPPDATA, else $XDG_DATA_HOME or ~/.local/share) and registers the
// `.md` association for the copy. Over an earlier install only what an install writes (the
// programs and _internal/) is replaced; the user's settings, data, logs and caches there
// stay. It refuses every folder it cannot prove empty or an earlier install, mount roots,
// the home folder and its parents, links, and folders inside the program's own (or holding
// it); it asks before replacing anything, naming what will be replaced. Every outcome is a message box; the result is the switch's exit status.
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
// Whether the folder may be installed into: missing, empty, or an earlier install (the
// executable `exe_name` as a regular file with our page in _internal/ or beside it).
bool looks_like_install(const std::string& target, const std::string& exe_name);
// Deletes every entry (a link as a link); the names that stayed, in listing order.
std::vector<std::string> clear_dir(const std::string& target);
// Deletes the named entries of `target` (a link as a link); the names that stayed.
std::vector<std::string> remove_entries(const std::string& target, const std::vector<std::string>& names);

}  // namespace pennoak::shell
