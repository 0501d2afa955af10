#pragma once
// The dure2re console program: options, output names, backups and the run itself.
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dure2re/dure2re.h"

namespace pennoak::dure2re {

// The arguments as given: each option is looked up anywhere, the first occurrence counts,
// a value is the argument right after it.
struct Options {
  bool help = false;
  bool version = false;
  std::optional<std::string> out_dir;
  bool flat = false;
  std::optional<std::string> sheet;
  bool all = false;
  bool no_header = false;
  bool layout_given = false;
  std::optional<std::string> layout;  // the value after --layout, when there is one
  std::vector<std::string> books;     // existing files, in the order given
};
Options parse_options(const std::vector<std::string>& args);

std::string usage_text();

// File name for a sheet: safe title (prefixed with the workbook's safe stem and "_" when
// `prefix` is given), ".md"; "_2", "_3", ... before ".md" until the name (case-insensitive)
// is not in `used`, which then holds it.
std::string name_for(const std::string& title, const std::optional<std::string>& prefix, std::set<std::string>& used);

// Moves an existing `path` to `path`.bak (replacing an older one). False when there was no
// file or it could not be moved.
bool keep_backup(const std::string& path);

// Converts one workbook, printing its progress lines to `out`; returns the written paths.
// Throws Refusal (with the user's message) and anything the loaders throw.
std::vector<std::string> convert_book(const std::string& book, const Options& o, Layout layout_choice, bool auto_layout,
                                      std::ostream& out);
// The same, adding each path to `written` as soon as its file is written, so a failure
// part-way leaves the files already written counted.
void convert_book(const std::string& book, const Options& o, Layout layout_choice, bool auto_layout, std::ostream& out,
                  std::vector<std::string>& written);
// Writes one output file, `head` then `body`; FsError for a path held by a folder, FIFO or
// device, or when not every byte could be written.
void write_sheet_file(const std::string& path, std::string_view head, std::string_view body);

// The whole program: prints to `out`, returns the exit code (the console pause is the
// caller's).
int run(const std::vector<std::string>& args, std::ostream& out);

// True when the process was started in a terminal or by a file manager of its own, which
// closes when the process ends, so the program waits for Enter before it exits.
bool opened_own_console();
// Waits for Enter when opened_own_console(); end of input ends the wait silently.
void pause_if_needed(std::ostream& out);

}  // namespace pennoak::dure2re
