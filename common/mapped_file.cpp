/*
 * Gives a file's bytes as one view, backed by a private read-only mapping or, where that is not
 * possible, by a copy in memory. The constructor settles which, and the destructor only has a
 * mapping to undo.
 */
#include "common/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/failure.h"
#include "common/files.h"

namespace pennoak::files {

MappedFile::MappedFile(const std::string& path, std::uint64_t limit) {
  const int fd = open_regular(path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    throw FsError::from_errno(e, path);
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    throw FsError::from_errno(EFBIG, path);
  }
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    void* m = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (m != MAP_FAILED) {
      ::close(fd);
      // The mapping outlives the closed descriptor.
      map_ = m;
      size_ = static_cast<std::size_t>(st.st_size);
      ::madvise(map_, size_, MADV_SEQUENTIAL);
      view_ = std::string_view(static_cast<const char*>(map_), size_);
      return;
    }
  }
  ::close(fd);
  // Reached for size 0, which mmap refuses, and when mapping failed.
  copy_ = read_file(path, limit);
  view_ = copy_;
}

MappedFile::~MappedFile() {
  if (map_) ::munmap(map_, size_);
}

}  // namespace pennoak::files
