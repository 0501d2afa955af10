#pragma once
// What a tab read from its file, and whether the file still holds it. A stamp is the file's
// size, modification and change times (nanoseconds), inode and device, and a hash of the bytes read; a
// check compares the file with a stamp and reads the file only when its facts moved, so a touch
// or a rewrite with the same bytes is not a change. Files are read through a descriptor, never
// mapped: another program may cut one short while it is read. Checks never throw: a file that
// cannot be read counts as gone, one rewritten while it was read as changed.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pennoak::keep {

struct DiskStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  // Set by the system on every change, never by a program: a rewrite that puts the
  // modification time back still moves it.
  std::int64_t ctime_ns = 0;
  std::string hash;  // 32 hex digits of XXH3-128; "" when unknown

  bool same_facts(const DiskStamp& o) const {
    return size == o.size && mtime_ns == o.mtime_ns && inode == o.inode && device == o.device && ctime_ns == o.ctime_ns;
  }
};

// The hash a stamp carries for these bytes.
std::string hash_bytes(std::string_view bytes);

// Hashes bytes handed over in pieces (a save's encoded output).
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void add(std::string_view piece);
  std::string hex() const;

 private:
  void* state_;
};

// The facts a stat gave, no hash.
DiskStamp facts_of(const struct stat& st);
// The facts of a regular file (following links), no hash; nullopt when there is none.
std::optional<DiskStamp> stat_stamp(const std::string& path);
// Reads the regular file at `path` (its bytes into `*bytes` when given) and gives its stamp: the
// facts of the descriptor read from, taken before the first byte, and the hash of the bytes
// read, "" when their count differs from the size (the file was rewritten meanwhile). Throws
// FsError (EFBIG past `limit`).
DiskStamp read_stamped(const std::string& path, std::string* bytes, std::uint64_t limit = UINT64_MAX);
// The path's current stamp with the hash of its current bytes ("" when it was rewritten while
// read); nullopt when it is gone or cannot be read.
std::optional<DiskStamp> read_stamp(const std::string& path);

enum class DiskState { same, changed, gone };
struct DiskCheck {
  DiskState state = DiskState::same;
  std::optional<DiskStamp> now;  // the file as it is now, hashed when it moved; "" when unknown
};
// Whether the file at `path` still holds what `was` describes.
DiskCheck check_disk(const std::string& path, const DiskStamp& was);
// For a tab that holds no record of its file (restored while the file was away): gone while
// nothing is at `path`, changed (with the stamp of what is there) once a file is.
DiskCheck check_unrecorded(const std::string& path);

nlohmann::ordered_json to_json(const DiskStamp& s);
// nullopt for anything that is not a stamp record.
std::optional<DiskStamp> stamp_from_json(const nlohmann::ordered_json& j);
const char* state_name(DiskState s);

}  // namespace pennoak::keep
