#pragma once
// File and path helpers. Paths are byte strings as the system gives them (normally UTF-8);
// every failure of the system is thrown as FsError with the system's text and the path.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pennoak::files {

// Only regular files are read or written: a FIFO, a device or a socket is refused with
// FsError and is never opened in a way that could block or be replaced. A path holding a
// zero byte is refused too (EINVAL), never cut short at it.

// Opens a regular file for reading without blocking on special files. Throws FsError.
int open_regular(const std::string& path);
// Throws FsError unless the path names a regular file (following links); opens nothing.
void check_regular(const std::string& path);
// Whole file. `limit` bytes at most: a larger file is refused with FsError (EFBIG).
std::string read_file(const std::string& path, std::uint64_t limit = UINT64_MAX);
// The first `size` bytes, fewer for a shorter file; never reads the whole file.
std::string read_head(const std::string& path, std::size_t size);

// Takes the bytes to write, piece by piece.
using Sink = std::function<void(std::string_view)>;
// Hands the whole content to the sink in consecutive pieces; it may throw to give up.
using Producer = std::function<void(const Sink&)>;
// Writes through a temporary file in the same folder that replaces the target in one step,
// so a failure (full disk, killed process) never leaves a half-written file. An existing
// target must be a regular file the user may write (its mode, not only the system's
// answer, so a read-only file stays so even for root); its mode, owner and group are kept.
// Where a rename would split hard links or could not keep the owner, the file is written
// in place, its old content put back when the write fails. A symbolic link is followed.
// Temporaries left by a killed earlier save of the same file are removed.
void write_file_atomic(const std::string& path, const Producer& produce);
void write_file_atomic(const std::string& path, std::string_view bytes);
// Creates or truncates the file and writes the bytes.
void write_file(const std::string& path, std::string_view bytes);
// Creates the file only when nothing at all is at the path (not even a link) and writes the
// bytes whole, synced: false when something is there, so two writers choosing the same new
// name never replace each other. Throws FsError on failure, the cut-short file removed.
bool create_new_file(const std::string& path, std::string_view bytes);

// "%NAME%" references to the environment, as settings files write them; a name holding a
// "/" or a space, or one the environment lacks, stays as written.
std::string expand_env(std::string_view text);
// A leading "~" or "~/" as the home folder ($HOME, else the account's), "~name" as that
// user's home folder; a name the system does not know, or no home at all, stays as written.
std::string expand_home(std::string_view path);
bool exists(const std::string& path);        // anything, following links
bool is_file(const std::string& path);       // a regular file, following links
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
