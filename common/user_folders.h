#pragma once
// Where the files the program writes for its user go. A folder version (the build tree, a copy
// made by --install) keeps them beside the program, as it always has. A program installed by
// the system's package manager lives in a folder nobody may write (/usr/lib/pennoak, marked by
// the file PACKAGED_MARK); its user files go to the XDG folders of the user instead:
// settings to $XDG_CONFIG_HOME/pennoak, the FAQ and the OCR dictionary to $XDG_DATA_HOME/pennoak,
// logs to $XDG_STATE_HOME/pennoak, caches to $XDG_CACHE_HOME/pennoak.
#include <string>
#include <string_view>

namespace pennoak::user_folders {

inline constexpr std::string_view PACKAGED_MARK = "packaged";

enum class Kind { config, data, state, cache };

// True when `program_dir` belongs to the system's package (it holds PACKAGED_MARK).
bool packaged(const std::string& program_dir);

// The user's XDG folder of that kind for this program: the variable when it holds an absolute
// path, else ~/.config, ~/.local/share, ~/.local/state or ~/.cache (HOME, else the account's
// home folder); then "pennoak". "" when no home folder is known.
std::string xdg(Kind kind);

// The folder for the user's files of that kind of the program in `program_dir`: the folder
// itself for a folder version; the XDG folder for a packaged one, made (0700) when missing.
// A folder that cannot be made is still returned: the write that needs it says why.
std::string for_program(const std::string& program_dir, Kind kind);

}  // namespace pennoak::user_folders
