#pragma once
// The search's own files beside the executable: read as a JSON object, replaced whole.
#include <mutex>
#include <string>
#include <string_view>

#include "grep/grep.h"

namespace pennoak::grep {

// The file's JSON object; {} when it is missing, unreadable, not JSON or not an object.
json read_json_object(const std::string& path);
// Writes "<path>.new" in full (flushed to disk unless `flush` is false), then renames it over
// `path`. Throws FsError; the old file stays when anything fails.
void replace_file(const std::string& path, std::string_view bytes, bool flush = true);
// Held while a search file is read for merging and replaced, so two searches of one
// process never write the same ".new" at once.
std::mutex& store_mutex();

}  // namespace pennoak::grep
