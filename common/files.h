#pragma once
// File and path helpers. Paths are byte strings as the system gives them (normally UTF-8);
// every failure of the system is thrown as FsError with the system's text and the path.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pennoak::files {

// Whole file. `limit` bytes at most: a larger file is refused with FsError (EFBIG).
std::string read_file(const std::string& path, std::uint64_t limit = UINT64_MAX);
// The first `size` bytes, fewer for a shorter file; never reads the whole file.
std::string read_head(const std::string& path, std::size_t size);
// Writes the bytes through a temporary file in the same folder that replaces the target in
// one step, so a failure (full disk, killed process) never leaves a half-written file. The
// target's permission bits are kept; a symbolic link is followed and its target replaced.
void write_file_atomic(const std::string& path, std::string_view bytes);
// Creates or truncates the file and writes the bytes.
void write_file(const std::string& path, std::string_view bytes);

bool exists(const std::string& path);        // anything, following links
bool is_file(const std::string& path);       // not a folder
bool is_dir(const std::string& path);
std::optional<std::uint64_t> file_size(const std::string& path);

std::string absolute(const std::string& path);   // against the current folder, "." and ".." folded
std::string file_name(std::string_view path);    // after the last "/"
std::string parent(std::string_view path);       // before the last "/" ("/" for the root)
std::string stem(std::string_view name);         // file name less its extension
std::string extension(std::string_view path);    // ".ext" of the file name, or ""
std::string join(std::string_view folder, std::string_view name);
// A new, empty folder "<prefix>XXXXXX" in the system's temporary folder.
std::string make_temp_dir(const std::string& prefix);
// Removes a file or a whole folder tree; failures are ignored.
void remove_all_quietly(const std::string& path);
void make_dirs(const std::string& path);
// Entries of a folder (names only), in the order the system lists them; throws on failure.
std::vector<std::string> list_dir(const std::string& path);

}  // namespace pennoak::files
