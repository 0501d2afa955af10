#include "common/test_support/test_support.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "common/failure.h"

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

bool write_fails_in_child(const std::function<void()>& write, std::uint64_t limit) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (limit) {
      ::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit r {limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &r);
    }
    try {
      write();
    } catch (const FsError&) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 3;
}

}  // namespace pennoak::testing
