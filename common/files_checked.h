#pragma once
// Reading and writing a file that other programs may change at the same time: a save that takes
// a last look at the file before replacing it, and a read that survives the file being cut
// short under it (apart from files.h, which nearly every file includes).
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/files.h"

namespace pennoak::files {

using Hook = std::function<void()>;
// As write_file_atomic, with `before_replace` run once the new content is written and synced,
// just before it takes the file's place (before the first byte when the file is written in
// place); whatever it throws stops the save with the file untouched and no temporary left.
// `written`, when given, gets the facts of the new content taken on the save's own descriptor
// once it is written and synced, before the rename: a stat of the path afterwards could describe
// another program's write made in between.
void write_file_atomic(const std::string& path, const Producer& produce, const Hook& before_replace,
                       struct stat* written = nullptr);

// Reads the regular file through one descriptor in blocks of bounded size, handing each to
// `take`; never maps it, so another program truncating the file meanwhile cannot kill the
// reader. `facts`, when given, gets the descriptor's stat taken before the first byte. Gives
// the count of bytes read, which differs from facts->st_size when the file was rewritten
// during the read. Throws FsError (EFBIG past `limit`).
std::uint64_t read_in_blocks(const std::string& path, const Sink& take, struct stat* facts = nullptr,
                             std::uint64_t limit = UINT64_MAX);

}  // namespace pennoak::files
