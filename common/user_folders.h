#pragma once
// Where the files the program writes for its user go. A folder version (the build tree, a copy
// made by --install) keeps them beside the program, as it always has. A program installed by
// the system's package manager lives in a folder nobody may write (/usr/lib/pennoak, marked by
// the file PACKAGED_MARK); its user files go to the XDG folders of the user instead:
// settings to $XDG_CONFIG_HOME/pennoak, the FAQ and the OCR dictionary to $XDG_DATA_HOME/pennoak,
// logs to $XDG_STATE_HOME/pennoak, caches to $XDG_CACHE_HOME/pennoak. A packaged program
// without a known home folder has nowhere to keep them: it says so (NoHome) rather than write
// into its own folder or a shared one.
#include <string>
#include <string_view>

#include "common/failure.h"

namespace pennoak::user_folders {

inline constexpr std::string_view PACKAGED_MARK = "packaged";

enum class Kind { config, data, state, cache };

// No home folder is known (no absolute HOME, the account has none): the user's files have no place.
class NoHome : public FsError {
 public:
  NoHome();
  ~NoHome() override;
};

// True when `program_dir` belongs to the system's package (it holds PACKAGED_MARK).
bool packaged(const std::string& program_dir);

// The user's XDG base folder of that kind: the variable when it holds an absolute path (a
// relative one is ignored, as the XDG rules say), else ~/.config, ~/.local/share, ~/.local/state
// or ~/.cache under HOME (when absolute), else under the account's home folder. "" when no home
// folder is known.
std::string base(Kind kind);

// base(kind)/pennoak; "" when no home folder is known.
std::string xdg(Kind kind);

// The folder for the user's files of that kind of the program in `program_dir`: the folder
// itself for a folder version; the XDG folder for a packaged one (NoHome when there is none).
// Nothing is made: reading settings leaves no trace.
std::string for_program(const std::string& program_dir, Kind kind);

// for_program, for a caller about to write there: a packaged program's XDG folder is made
// (0700) when missing. A folder that cannot be made is still returned: the write that needs
// it says why.
std::string made_for_program(const std::string& program_dir, Kind kind);

}  // namespace pennoak::user_folders
