#pragma once
// A save that takes a last look at the file before replacing it (apart from files.h, which
// nearly every file includes).
#include <functional>
#include <string>

#include "common/files.h"

namespace pennoak::files {

using Hook = std::function<void()>;
// As write_file_atomic, with `before_replace` run once the new content is written and synced,
// just before it takes the file's place (before the first byte when the file is written in
// place); whatever it throws stops the save with the file untouched and no temporary left.
void write_file_atomic(const std::string& path, const Producer& produce, const Hook& before_replace);

}  // namespace pennoak::files
