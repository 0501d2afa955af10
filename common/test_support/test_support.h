#pragma once
// Small helpers for test programs.
#include <cstdint>
#include <functional>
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

// Runs `write` in a child process whose files may grow to `limit` bytes at most (0: no
// limit; SIGXFSZ ignored, so a write comes back short as on a full disk). True when it threw
// FsError there, false when it ended without.
bool write_fails_in_child(const std::function<void()>& write, std::uint64_t limit = 0);

// Runs `check` in a child process as a user who owns none of the test's files (nobody, when the
// tests run as root, who passes every permission check) and hands back the text it returned
// ("threw: ..." when it threw, "could not become nobody" when the switch failed).
std::string as_other_user(const std::function<std::string()>& check);

}  // namespace pennoak::testing
