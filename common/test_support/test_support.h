#pragma once
// Small helpers for test programs.
#include <string>
#include <string_view>

namespace pennoak::testing {

// The build tree (PENNOAK_BUILD) and the source tree (PENNOAK_SOURCE).
std::string build_dir();
std::string source_dir();
// A fresh temporary folder, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the folder (parents created) and returns its path.
  std::string write(std::string_view name, std::string_view bytes) const;
 private:
  std::string path_;
};

}  // namespace pennoak::testing
