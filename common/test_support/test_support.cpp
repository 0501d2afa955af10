/*
 * Gives tests a scratch folder, the build and source trees, and two ways to run a callback in a
 * forked child, so that a file-size limit or a changed user id ends with that child. One child
 * reports through its exit status, the other sends text through a pipe. Both end with _exit, which
 * skips the exit handlers and stream flushing inherited from the parent.
 */
#include "common/test_support/test_support.h"

#include <grp.h>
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
  // A child killed by a signal gives false too, because WIFEXITED fails.
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 3;
}

std::string as_other_user(const std::function<std::string()>& check) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string out;
    // The groups go first: once the user id is no longer root, the process may not change them.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0)) {
      out = "could not become nobody";
    } else {
      try {
        out = check();
      } catch (const std::exception& e) {
        out = std::string("threw: ") + e.what();
      }
    }
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(pipe_fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  // Reading comes before waitpid: a child with more text than the pipe holds blocks in write until
  // someone reads, so waiting first would hang both.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

}  // namespace pennoak::testing
