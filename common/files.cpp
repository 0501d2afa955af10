/*
 * Reads, writes and inspects files through system calls, reporting failures as FsError with the
 * path concerned. Reading accepts regular files only and checks again on the open descriptor,
 * because the name may lead elsewhere by then. An atomic save fills a temporary beside the target,
 * syncs it and renames it over the target; where that would split hard links or change the owner,
 * the file itself is overwritten while its old content waits in memory. The yes-or-no queries
 * answer false instead of throwing.
 */
#include "common/files.h"
#include "common/files_checked.h"

#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/failure.h"

namespace pennoak::files {
namespace {

// Closes the descriptor on leaving the scope. release() hands it to the caller, or to an explicit
// close whose result is checked, without a second close here.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// Makes zero bytes visible, since what() ends at the first one and would hide the rest of the
// path.
std::string shown(const std::string& path) {
  std::string out;
  for (char c : path) c == '\0' ? out.append("\\0") : out.append(1, c);
  return out;
}

// The system stops reading a path at a zero byte: such a path would name another file.
const char* c_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw FsError::from_errno(EINVAL, shown(path));
  return path.c_str();
}

bool has_zero(const std::string& path) { return path.find('\0') != std::string::npos; }

FsError not_regular(const std::string& path) {
  return FsError("通常のファイルではありません（FIFO・デバイスなど）: '" + path + "'");
}

// Files are opened with O_NONBLOCK so that a FIFO put in place after the first check cannot hang
// the open; the flag goes once the descriptor is known to be a regular file.
void set_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

void write_all(int fd, std::string_view bytes, const std::string& path) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A single write may take fewer bytes than asked, so the loop goes on from where it stopped,
    // at most 1 GiB at a time.
    const ssize_t n = ::write(fd, p, left > (1 << 30) ? (1 << 30) : left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FsError::from_errno(errno, path);
    }
    // Taken as a full disk; going round again without progress could loop forever.
    if (n == 0) throw FsError::from_errno(ENOSPC, path);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Returns 0 only at the end of the file (or for no room); a read interrupted by a signal is
// repeated.
std::size_t read_some(int fd, char* into, std::size_t room, const std::string& path) {
  for (;;) {
    const ssize_t n = ::read(fd, into, room);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw FsError::from_errno(errno, path);
  }
}

// Our temporaries beside a file: ".<name>.<pid>.XXXXXX". The pid tells a save still running
// from one killed midway.
std::string temp_prefix(const std::string& name) { return "." + name.substr(0, 200) + "."; }

// Clears what killed saves of this file left behind. It is housekeeping, so a failure here is
// passed over and the save goes on.
void remove_stale_temps(const std::string& dir, const std::string& name) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return;
  const std::string prefix = temp_prefix(name);
  while (dirent* e = ::readdir(d.get())) {
    const std::string_view n = e->d_name;
    if (!n.starts_with(prefix)) continue;
    const std::string_view rest = n.substr(prefix.size());
    const auto dot = rest.find('.');
    // For "a.txt" the entry ".a.txt.1234.Ab3dE9" leaves "1234.Ab3dE9": dot is 4 and 6 characters
    // follow it. At most 9 digits are accepted, so the number fits a pid_t.
    if (dot == 0 || dot == std::string_view::npos || rest.size() - dot - 1 != 6 || dot > 9) continue;
    long pid = 0;
    bool digits = true;
    for (char c : rest.substr(0, dot)) {
      digits = digits && c >= '0' && c <= '9';
      pid = pid * 10 + (c - '0');
    }
    if (!digits || pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 only asks whether the process exists. ESRCH alone proves it gone; EPERM means it
    // runs under another user.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still running
    struct stat st {};
    const std::string entry(n);
    // Links are not followed, and only regular files owned by the effective user are removed.
    if (::fstatat(::dirfd(d.get()), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlinkat(::dirfd(d.get()), entry.c_str(), 0);
  }
}

// The file's own mode counts as well as the system's answer: root may write anything, but a
// file made read-only is meant to stay as it is.
void check_writable(const std::string& target, const struct stat& st, const std::string& path) {
  if ((st.st_mode & 0222) == 0) throw FsError("読み取り専用のファイルです: '" + path + "'");
  // AT_EACCESS asks for the effective user, the one open() will judge by, and not the real one.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) throw FsError::from_errno(errno, path);
}

// Writes over the file itself, keeping its links and owner; the old content goes back when
// the new one cannot be written whole (a full disk, a size limit).
void write_in_place(const std::string& target, const struct stat& st, const Producer& produce, const std::string& path,
                    const Hook& before_replace, struct stat* facts) {
  Fd f{::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) throw FsError::from_errno(errno, path);
  struct stat now {};
  if (::fstat(f.fd, &now) != 0) throw FsError::from_errno(errno, path);
  // The name is opened a second time here, so device and inode must match the file examined
  // earlier; otherwise another file would be overwritten.
  if (!S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) throw not_regular(path);
  set_blocking(f.fd);
  // The only copy of the old content during the overwrite, so the whole file must fit in memory.
  std::string old;
  old.resize(static_cast<std::size_t>(now.st_size));
  std::size_t got = 0;
  while (got < old.size()) {
    const std::size_t n = read_some(f.fd, old.data() + got, old.size() - got, path);
    if (n == 0) break;
    got += n;
  }
  old.resize(got);
  // Runs before the first byte changes and outside the try block: when it throws, the file is as
  // it was.
  if (before_replace) before_replace();
  std::uint64_t written = 0;
  try {
    // Reading the old content moved the position to the end.
    if (::lseek(f.fd, 0, SEEK_SET) != 0) throw FsError::from_errno(errno, path);
    produce([&](std::string_view piece) {
      write_all(f.fd, piece, path);
      written += piece.size();
    });
    // Cut after writing, not before: with 10 old bytes and 4 new ones this removes the 6 left
    // over.
    if (::ftruncate(f.fd, static_cast<off_t>(written)) != 0) throw FsError::from_errno(errno, path);
    if (::fsync(f.fd) != 0) throw FsError::from_errno(errno, path);
    if (facts && ::fstat(f.fd, facts) != 0) throw FsError::from_errno(errno, path);
  } catch (...) {
    // Putting the old content back is a best effort. Its own failures are dropped so that the
    // caller gets the error that started it.
    if (::lseek(f.fd, 0, SEEK_SET) == 0) {
      try {
        write_all(f.fd, old, path);
      } catch (const FsError&) {
      }
      if (::ftruncate(f.fd, static_cast<off_t>(old.size())) == 0) ::fsync(f.fd);
    }
    throw;
  }
  if (::close(f.release()) != 0) throw FsError::from_errno(errno, path);
}

// The umask can only be read by setting it, hence the second call. With 022 the result is 0644,
// the mode a plain open would give; mkostemp alone would leave 0600.
mode_t creation_mode() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return 0666 & ~m;
}

}  // namespace

void check_regular(const std::string& path) {
  struct stat st {};
  if (::stat(c_path(path), &st) != 0) throw FsError::from_errno(errno, path);
  if (S_ISDIR(st.st_mode)) throw FsError::from_errno(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw not_regular(path);
}

int open_regular(const std::string& path) {
  // Checked before opening too: opening a FIFO or a device can block or act on it.
  struct stat st {};
  // A failing stat is not reported here, because the open below fails with the proper error.
  // Directories pass too, to be reported as EISDIR.
  if (::stat(c_path(path), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) throw not_regular(path);
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) throw FsError::from_errno(errno, path);
  if (::fstat(f.fd, &st) != 0) throw FsError::from_errno(errno, path);
  if (S_ISDIR(st.st_mode)) throw FsError::from_errno(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw not_regular(path);
  set_blocking(f.fd);
  return f.release();
}

// Reads the reported size in one go and then whatever lies beyond it. The limit is tested before
// memory is reserved and again as the data grows, since the reported size can be too small.
std::string read_file(const std::string& path, std::uint64_t limit) {
  Fd f{open_regular(path)};
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw FsError::from_errno(errno, path);
  if (static_cast<std::uint64_t>(st.st_size) > limit) throw FsError::from_errno(EFBIG, path);
  std::string data;
  data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < data.size()) {
    const std::size_t n = read_some(f.fd, data.data() + got, data.size() - got, path);
    if (n == 0) break;
    got += n;
  }
  // The file may have grown, or reports no size (/proc): read on in blocks.
  if (got == data.size()) {
    char block[65536];
    while (std::size_t n = read_some(f.fd, block, sizeof block, path)) {
      if (got + n > limit) throw FsError::from_errno(EFBIG, path);
      data.resize(got);
      data.append(block, n);
      got += n;
    }
  }
  // A file that shrank while being read ends early; the unread zero bytes are cut off.
  data.resize(got);
  if (got > limit) throw FsError::from_errno(EFBIG, path);
  return data;
}

// Hands the file over piece by piece, for content that need not be in memory whole, and returns
// the bytes read. The limit is tested before each piece is passed on, so the receiver gets no more
// than that.
std::uint64_t read_in_blocks(const std::string& path, const Sink& take, struct stat* facts, std::uint64_t limit) {
  Fd f{open_regular(path)};
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw FsError::from_errno(errno, path);
  if (static_cast<std::uint64_t>(st.st_size) > limit) throw FsError::from_errno(EFBIG, path);
  // Taken from the open descriptor before reading, so the facts belong to the file read even if
  // the name is reused meanwhile.
  if (facts) *facts = st;
  std::unique_ptr<char[]> block(new char[1 << 20]);
  std::uint64_t got = 0;
  while (const std::size_t n = read_some(f.fd, block.get(), 1 << 20, path)) {
    got += n;
    if (got > limit) throw FsError::from_errno(EFBIG, path);
    // The view points into a block that the next read overwrites: a receiver that keeps the bytes
    // must copy them.
    take(std::string_view(block.get(), n));
  }
  return got;
}

// Returns fewer than size bytes when the file is shorter.
std::string read_head(const std::string& path, std::size_t size) {
  Fd f{open_regular(path)};
  std::string data(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const std::size_t n = read_some(f.fd, data.data() + got, size - got, path);
    if (n == 0) break;
    got += n;
  }
  data.resize(got);
  return data;
}

void write_file(const std::string& path, std::string_view bytes) {
  struct stat st {};
  if (::stat(c_path(path), &st) == 0 && !S_ISREG(st.st_mode))
    throw S_ISDIR(st.st_mode) ? FsError::from_errno(EISDIR, path) : not_regular(path);
  // O_TRUNC is left out on purpose: the content is cut only after the descriptor has proved to be
  // a regular file. A failure after that cut leaves the file incomplete, unlike in
  // write_file_atomic.
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666)};
  if (f.fd < 0) throw FsError::from_errno(errno, path);
  if (::fstat(f.fd, &st) != 0) throw FsError::from_errno(errno, path);
  if (!S_ISREG(st.st_mode)) throw not_regular(path);
  set_blocking(f.fd);
  if (::ftruncate(f.fd, 0) != 0) throw FsError::from_errno(errno, path);
  write_all(f.fd, bytes, path);
  if (::close(f.release()) != 0) throw FsError::from_errno(errno, path);
}

bool create_new_file(const std::string& path, std::string_view bytes) {
  // O_EXCL makes the test and the creation one step, so of two callers only one gets true. An
  // existing file, or even a dangling link, gives false and stays untouched.
  Fd f{::open(c_path(path), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666)};
  if (f.fd < 0) {
    if (errno == EEXIST) return false;
    throw FsError::from_errno(errno, path);
  }
  // The file is ours from here on, so a half-written one is removed before the error goes out.
  try {
    write_all(f.fd, bytes, path);
    if (::fsync(f.fd) != 0) throw FsError::from_errno(errno, path);
    if (::close(f.release()) != 0) throw FsError::from_errno(errno, path);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
  return true;
}

void write_file_atomic(const std::string& path, std::string_view bytes) {
  write_file_atomic(path, [bytes](const Sink& put) { put(bytes); });
}

void write_file_atomic(const std::string& path, const Producer& produce) { write_file_atomic(path, produce, Hook{}); }

// Each path through this function runs produce at most once, so the producer need not be
// repeatable. When before_replace throws, the old content stays.
void write_file_atomic(const std::string& path, const Producer& produce, const Hook& before_replace,
                       struct stat* facts) {
  if (path.empty()) throw FsError::from_errno(ENOENT, path);
  std::string target = c_path(path);
  char resolved[PATH_MAX];
  struct stat lst {};
  // Renaming onto a link would replace the link itself, so the save works on the file it leads to.
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (::realpath(path.c_str(), resolved)) {
      target = resolved;
    } else {
      // A link to a file not there yet: the file is made where it points, the link stays.
      for (int hops = 0; hops < 40 && ::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode); ++hops) {
        const ssize_t n = ::readlink(target.c_str(), resolved, sizeof resolved - 1);
        if (n <= 0) break;
        const std::string to(resolved, static_cast<std::size_t>(n));
        // A relative link counts from the folder it lies in: "/a/link" pointing to "b/new" gives
        // "/a/b/new".
        target = to.front() == '/' ? to : join(parent(target), to);
      }
      // Still a link after 40 steps, or one that could not be read: treated as a loop.
      if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) throw FsError::from_errno(ELOOP, path);
    }
  }
  struct stat st {};
  const bool existed = ::stat(target.c_str(), &st) == 0;
  if (existed) {
    if (S_ISDIR(st.st_mode)) throw FsError::from_errno(EISDIR, path);
    if (!S_ISREG(st.st_mode)) throw not_regular(path);
    check_writable(target, st, path);
  }
  const std::string dir = parent(target);
  remove_stale_temps(dir, file_name(target));
  // A rename would give the other names of the file the old content.
  if (existed && st.st_nlink > 1) return write_in_place(target, st, produce, path, before_replace, facts);

  // It lies in the target's folder because a rename cannot cross file systems. The name part is
  // cut to 200 bytes, which leaves room for the pid and the suffix within the usual limit of 255.
  std::string tmp = join(dir, temp_prefix(file_name(target)) + std::to_string(::getpid()) + ".XXXXXX");
  Fd f{::mkostemp(tmp.data(), O_CLOEXEC)};
  if (f.fd < 0) {
    // A folder we may not create files in, holding a file we may write: write that file.
    if ((errno == EACCES || errno == EPERM) && existed) return write_in_place(target, st, produce, path, before_replace, facts);
    throw FsError::from_errno(errno, path);
  }
  bool keep_owner_in_place = false;
  try {
    if (existed) {
      struct stat mine {};
      if (::fstat(f.fd, &mine) != 0) throw FsError::from_errno(errno, path);
      // Giving a file to another owner normally needs root. Where it fails, the temporary is given
      // up and the existing file is overwritten, which keeps its owner.
      if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) && ::fchown(f.fd, st.st_uid, st.st_gid) != 0)
        keep_owner_in_place = true;
    }
    if (!keep_owner_in_place) {
      std::uint64_t written = 0;
      produce([&](std::string_view piece) {
        write_all(f.fd, piece, path);
        written += piece.size();
      });
      // Comes after fchown, which may clear the set-user-ID and set-group-ID bits. Until now the
      // temporary was readable by its owner only.
      if (::fchmod(f.fd, existed ? (st.st_mode & 07777) : creation_mode()) != 0) throw FsError::from_errno(errno, path);
      // Synced before the rename, so a crash cannot leave the target's name on content that never
      // reached the disk.
      if (::fsync(f.fd) != 0) throw FsError::from_errno(errno, path);
      struct stat done {};
      if (::fstat(f.fd, &done) != 0) throw FsError::from_errno(errno, path);
      if (static_cast<std::uint64_t>(done.st_size) != written) throw FsError::from_errno(EIO, path);
      // The rename keeps inode, size and modification time, so these facts also hold for the
      // finished target.
      if (facts) *facts = done;
      if (::close(f.release()) != 0) throw FsError::from_errno(errno, path);
      // Called when the new content is complete and the target still holds the old one, the last
      // moment to stop the save by throwing.
      if (before_replace) before_replace();
      if (::rename(tmp.c_str(), target.c_str()) != 0) throw FsError::from_errno(errno, path);
      return;
    }
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // Another user's file we may write: a new file would be ours, so write it as it stands.
  ::unlink(tmp.c_str());
  // The producer has not run yet on this path; the block above skipped it.
  write_in_place(target, st, produce, path, before_replace, facts);
}

// Replaces %NAME% by the environment's value: with HOME=/home/a, "%HOME%/x" becomes "/home/a/x".
// Unset names, "%%" and a lone '%' stay as they are, and inserted values are not expanded again.
std::string expand_env(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t close = s[i] == '%' ? s.find('%', i + 1) : std::string_view::npos;
    if (close != std::string_view::npos && close > i + 1) {
      const std::string name(s.substr(i + 1, close - i - 1));
      if (name.find_first_of("/ ") == std::string::npos) {
        if (const char* v = std::getenv(name.c_str())) {
          out += v;
          i = close + 1;
          continue;
        }
      }
    }
    // Only one character is copied, so the closing '%' of an unknown name can open the next:
    // "%x%HOME%" becomes "%x/home/a" when x is unset.
    out += s[i++];
  }
  return out;
}

std::string expand_home(std::string_view path_in) {
  std::string path(path_in);
  if (!path.starts_with('~')) return path;
  // A bare "~" has no slash; the minimum then gives its length, 1, and the substr below yields an
  // empty rest.
  const std::size_t slash = std::min(path.find('/'), path.size());
  const passwd* pw = nullptr;
  std::string home;
  // "~/x" takes HOME first and the account database when HOME is unset or empty; "~name/x" asks
  // the database for that user. Without a result the path comes back unchanged.
  if (slash == 1) {
    if (const char* h = std::getenv("HOME"); h && *h) home = h;
    else pw = ::getpwuid(::geteuid());
  } else {
    pw = ::getpwnam(path.substr(1, slash - 1).c_str());
  }
  if (pw && pw->pw_dir && *pw->pw_dir) home = pw->pw_dir;
  return home.empty() ? path : home + path.substr(slash);
}

// stat follows links, so a dangling link counts as absent, and so does a path that may not be
// looked up.
bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && !has_zero(path) && ::stat(path.c_str(), &st) == 0;
}

bool is_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && !has_zero(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return !path.empty() && !has_zero(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (has_zero(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) p = std::filesystem::path(path);
  // Works on the text without looking at links: "/a/link/../b" becomes "/a/b" even where link
  // leads to another folder.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Trailing slashes are ignored: "/a/b/" gives "b", while "/" gives an empty name.
std::string file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto k = path.rfind('/');
  return std::string(k == std::string_view::npos ? path : path.substr(k + 1));
}

// Unlike file_name it does not drop a trailing slash: "/a/b/" gives "/a/b". A bare name gives ".",
// so the result can be opened as a folder.
std::string parent(std::string_view path) {
  const auto k = path.rfind('/');
  if (k == std::string_view::npos) return ".";
  if (k == 0) return "/";
  return std::string(path.substr(0, k));
}

// Only the last dot splits, and a leading one does not: "a.tar.gz" gives "a.tar", ".profile" stays
// whole. extension() cuts at the same place, so the two add up to the file name.
std::string stem(std::string_view name) {
  const std::string n = file_name(name);
  const auto k = n.rfind('.');
  return (k == std::string::npos || k == 0) ? n : n.substr(0, k);
}

std::string extension(std::string_view path) {
  const std::string n = file_name(path);
  const auto k = n.rfind('.');
  return (k == std::string::npos || k == 0) ? std::string() : n.substr(k);
}

// The name is appended as it is, so an absolute one does not replace the folder: "/a" and "/b"
// give "/a//b".
std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty()) return std::string(name);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string make_temp_dir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = join(tmp && *tmp ? tmp : "/tmp", prefix + "XXXXXX");
  // mkdtemp writes the chosen letters over the X's in tmpl itself and creates the folder for its
  // owner alone; removing it is left to the caller.
  if (!::mkdtemp(tmpl.data())) throw FsError::from_errno(errno, tmpl);
  return tmpl;
}

void remove_all_quietly(const std::string& path) {
  std::error_code ec;
  // Removes a link itself, not what it points to; the error code keeps failures from throwing.
  std::filesystem::remove_all(path, ec);
}

void make_dirs(const std::string& path) {
  c_path(path);
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // An error does not count when the folder is there in the end.
  if (ec && !is_dir(path)) throw FsError(ec.message() + ": '" + path + "'");
}

// Names come in the system's order, unsorted, and include hidden entries.
std::vector<std::string> list_dir(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(c_path(path)), ::closedir);
  if (!d) throw FsError::from_errno(errno, path);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.get())) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  return names;
}

}  // namespace pennoak::files
