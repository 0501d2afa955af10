#pragma once
// A read-only view of a whole file through the page cache: large files are decoded straight
// from it, without a copy in our own memory.
#include <cstdint>
#include <string>
#include <string_view>

namespace pennoak::files {

class MappedFile {
 public:
  // Throws FsError; a file larger than `limit` is refused (EFBIG).
  explicit MappedFile(const std::string& path, std::uint64_t limit = UINT64_MAX);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view bytes() const { return view_; }

 private:
  void* map_ = nullptr;
  std::size_t size_ = 0;
  std::string copy_;  // for files that cannot be mapped (/proc)
  std::string_view view_;
};

}  // namespace pennoak::files
