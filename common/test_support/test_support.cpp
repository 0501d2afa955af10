#include "common/test_support/test_support.h"

#include <cstdlib>

#include "common/files.h"

namespace pennoak::testing {

std::string build_dir() {
  const char* v = std::getenv("PENNOAK_BUILD");
  return v && *v ? v : PENNOAK_BUILD_DIR;
}

std::string source_dir() {
  const char* v = std::getenv("PENNOAK_SOURCE");
  return v && *v ? v : PENNOAK_SOURCE_DIR;
}

TempDir::TempDir() : path_(files::make_temp_dir("pennoak_test_")) {}
TempDir::~TempDir() { files::remove_all_quietly(path_); }

std::string TempDir::write(std::string_view name, std::string_view bytes) const {
  const std::string p = files::join(path_, name);
  files::make_dirs(files::parent(p));
  files::write_file(p, bytes);
  return p;
}

}  // namespace pennoak::testing
