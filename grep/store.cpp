/*
 * Reads JSON leniently, giving an empty object for whatever cannot be used, and replaces files
 * strictly, throwing FsError on failure. New bytes go to a neighbouring ".new" file that is
 * renamed over the target, so a failed write leaves the old content in place. Neither function
 * takes store_mutex: grep_speed_save holds it from its read to its replace, so that searches
 * ending together do not lose each other's counts.
 */
#include "grep/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/failure.h"
#include "common/files.h"

namespace pennoak::grep {

json read_json_object(const std::string& path) {
  try {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return json::object();
    json v = json::parse(files::read_file(path), nullptr, false);
    if (v.is_object()) return v;
  } catch (const std::exception&) {
  }
  return json::object();
}

void replace_file(const std::string& path, std::string_view bytes, bool flush) {
  struct stat st {};
  // lstat does not follow a link, so a link at `path` is refused rather than replaced.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw FsError::from_errno(EEXIST, path);
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());  // whatever lies there (a link, a FIFO) is not opened
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw FsError::from_errno(errno, tmp);
  const auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw FsError::from_errno(err, tmp);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (n == 0) fail(ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  if (flush && ::fsync(fd) != 0) fail(errno);
  // Not through `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    throw FsError::from_errno(errno, tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Kept because unlink may change errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    throw FsError::from_errno(err, path);
  }
}

std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace pennoak::grep
