#pragma once
// The XDG key files we read and edit: mimeapps.list, mimeinfo.cache and desktop entries.
// Text in, text out, no files: an edit changes only the lines it means to and keeps every
// other byte (comments, odd sections, CR LF ends, a missing last newline) as it was.
// Nothing here throws on malformed input; unreadable lines are kept and skipped.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pennoak::shell::key_file {

// The value of `key` in `group`; the last one wins where a group or key repeats (as the
// desktop's own readers merge them). Raw text, not unescaped.
std::optional<std::string> value(std::string_view text, std::string_view group, std::string_view key);
// A ";"-separated list value, entries trimmed, empty ones dropped.
std::vector<std::string> list(std::string_view text, std::string_view group, std::string_view key);
// Applies `edit` to every occurrence of the list `key` in every `group` of that name; where
// none exists, a line is added to the first such group (a new group at the end when there is
// none) when the edited list is not empty. A list that becomes empty loses its line, and a
// group left without lines loses its header (with the blank line before it). New lines take
// the file's own line end.
template <class Edit>
std::string edit_list(std::string_view text, std::string_view group, std::string_view key, Edit edit);

// String value escapes of desktop entries (\s \n \t \r \\) undone.
std::string unescape(std::string_view value);

// The arguments of an Exec value (already unescaped): double quotes group, and inside them
// a backslash escapes " ` $ and itself; "%%" reads as "%".
std::vector<std::string> exec_args(std::string_view exec);
// One argument for an Exec value as it is written in the file (quoted, "%" doubled, string
// escapes applied). nullopt for text a desktop entry cannot carry (control characters,
// invalid UTF-8).
std::optional<std::string> exec_quote(std::string_view arg);

// --- internals of edit_list, exposed for the template ---
std::string edit_list_impl(std::string_view text, std::string_view group, std::string_view key,
                           void (*edit)(std::vector<std::string>&, const void*), const void* ctx);

template <class Edit>
std::string edit_list(std::string_view text, std::string_view group, std::string_view key, Edit edit) {
  return edit_list_impl(
      text, group, key, [](std::vector<std::string>& l, const void* c) { (*static_cast<const Edit*>(c))(l); }, &edit);
}

}  // namespace pennoak::shell::key_file
