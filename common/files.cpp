#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/failure.h"

namespace pennoak::files {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void write_all(int fd, std::string_view bytes, const std::string& path) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left > (1 << 30) ? (1 << 30) : left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FsError::from_errno(errno, path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string read_file(const std::string& path, std::uint64_t limit) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw FsError::from_errno(errno, path);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw FsError::from_errno(errno, path);
  if (S_ISDIR(st.st_mode)) throw FsError::from_errno(EISDIR, path);
  if (static_cast<std::uint64_t>(st.st_size) > limit) throw FsError::from_errno(EFBIG, path);
  std::string data;
  data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  const auto read_some = [&](char* into, std::size_t room) -> std::size_t {
    for (;;) {
      const ssize_t n = ::read(f.fd, into, room);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw FsError::from_errno(errno, path);
    }
  };
  while (got < data.size()) {
    const std::size_t n = read_some(data.data() + got, data.size() - got);
    if (n == 0) break;
    got += n;
  }
  // The file may have grown, or reports no size (a pipe, /proc): read on in blocks.
  if (got == data.size()) {
    char block[65536];
    while (std::size_t n = read_some(block, sizeof block)) {
      if (got + n > limit) throw FsError::from_errno(EFBIG, path);
      data.resize(got);
      data.append(block, n);
      got += n;
    }
  }
  data.resize(got);
  if (got > limit) throw FsError::from_errno(EFBIG, path);
  return data;
}

std::string read_head(const std::string& path, std::size_t size) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw FsError::from_errno(errno, path);
  std::string data(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(f.fd, data.data() + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FsError::from_errno(errno, path);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

void write_file(const std::string& path, std::string_view bytes) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (f.fd < 0) throw FsError::from_errno(errno, path);
  write_all(f.fd, bytes, path);
  if (::close(f.fd) != 0) {
    f.fd = -1;
    throw FsError::from_errno(errno, path);
  }
  f.fd = -1;
}

void write_file_atomic(const std::string& path, std::string_view bytes) {
  if (path.empty()) throw FsError::from_errno(ENOENT, path);
  std::string target = path;
  char resolved[PATH_MAX];
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && ::realpath(path.c_str(), resolved))
    target = resolved;
  struct stat st {};
  const bool existed = ::stat(target.c_str(), &st) == 0;
  if (existed && S_ISDIR(st.st_mode)) throw FsError::from_errno(EISDIR, path);

  std::string tmp = join(parent(target), "." + file_name(target) + ".XXXXXX");
  Fd f{::mkstemp(tmp.data())};
  if (f.fd < 0) {
    // A folder we may write files in but not create files in (rare): fall back to in place.
    if (errno == EACCES && existed && ::access(target.c_str(), W_OK) == 0) return write_file(target, bytes);
    throw FsError::from_errno(errno, path);
  }
  try {
    write_all(f.fd, bytes, path);
    const mode_t mode = existed ? (st.st_mode & 07777) : (0666 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
    ::fchmod(f.fd, mode);
    if (::fsync(f.fd) != 0) throw FsError::from_errno(errno, path);
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) throw FsError::from_errno(errno, path);
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw FsError::from_errno(errno, path);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool is_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) p = std::filesystem::path(path);
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto k = path.rfind('/');
  return std::string(k == std::string_view::npos ? path : path.substr(k + 1));
}

std::string parent(std::string_view path) {
  const auto k = path.rfind('/');
  if (k == std::string_view::npos) return ".";
  if (k == 0) return "/";
  return std::string(path.substr(0, k));
}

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
  if (!::mkdtemp(tmpl.data())) throw FsError::from_errno(errno, tmpl);
  return tmpl;
}

void remove_all_quietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec && !is_dir(path)) throw FsError(ec.message() + ": '" + path + "'");
}

std::vector<std::string> list_dir(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), ::closedir);
  if (!d) throw FsError::from_errno(errno, path);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.get())) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  return names;
}

}  // namespace pennoak::files
