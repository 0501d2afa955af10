#pragma once
// `--install [folder]`: copies the program into a folder of the user's (by default
// INSTALL_DIR_NAME under $LOCALAPPDATA, else $XDG_DATA_HOME or ~/.local/share; an earlier
// install in "pennoak" there is updated in place) and registers the `.md` association for the
// copy. A program installed by the system's package refuses: the package is the installation. Over an earlier install only what an install writes (the
// programs and _internal/) is replaced; the user's settings, data, logs and caches there
// stay. It refuses every folder it cannot prove empty or an earlier install, mount roots,
// the home folder and its parents, links, and folders inside the program's own (or holding
// it); it asks before replacing anything, naming what will be replaced. Every outcome is a message box; the result is the switch's exit status.
#include <string>
#include <vector>

#include "host/message_boxes.h"

namespace pennoak::shell {

// The default install folder's name. Not "pennoak": that folder under $XDG_DATA_HOME holds
// the packaged program's user data.
inline constexpr std::string_view INSTALL_DIR_NAME = "pennoak-app";

// The default install folder; "" when no home folder is known.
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
