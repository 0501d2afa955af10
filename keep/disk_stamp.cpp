/*
 * Describes files by their stat facts and an XXH3-128 hash, compares them with earlier stamps and
 * converts stamps to and from JSON. check_disk() goes from cheap to costly: stat_stamp() first,
 * and only when the facts differ read_stamp(), which has read_stamped() feed a Hasher block by
 * block. An empty hash means unknown and is not accepted as a match.
 */
#include "keep/disk_stamp.h"

#include <sys/stat.h>
#include <xxhash.h>

#include <fmt/format.h>

#include "common/failure.h"
#include "common/files_checked.h"

namespace pennoak::keep {
namespace {

// Both halves are padded to 16 digits; unpadded, the halves 1 and 23 would read the same as 12 and
// 3.
std::string hex_of(XXH128_hash_t h) { return fmt::format("{:016x}{:016x}", h.high64, h.low64); }

// Past 2^53 a number loses digits in the page's JavaScript: these travel as text.
std::string big(std::uint64_t v) { return std::to_string(v); }

std::optional<std::uint64_t> unbig(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  // stoull by itself would take signs, leading spaces and trailing text, so only digits get
  // through. Twenty digits is the length of 2^64-1; a larger 20-digit number passes here and makes
  // stoull throw.
  if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  try {
    return std::stoull(s);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string hash_bytes(std::string_view bytes) { return hex_of(XXH3_128bits(bytes.data(), bytes.size())); }

Hasher::Hasher() : state_(XXH3_createState()) {
  if (!state_) throw std::bad_alloc();
  // The state has to be reset before the first update.
  XXH3_128bits_reset(static_cast<XXH3_state_t*>(state_));
}
Hasher::~Hasher() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }
void Hasher::add(std::string_view piece) { XXH3_128bits_update(static_cast<XXH3_state_t*>(state_), piece.data(), piece.size()); }
// Taking the digest leaves the state as it was, so add() may go on afterwards.
std::string Hasher::hex() const { return hex_of(XXH3_128bits_digest(static_cast<XXH3_state_t*>(state_))); }

DiskStamp facts_of(const struct stat& st) {
  DiskStamp s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  // Widened before multiplying; 5 s and 20 ns become 5000000020.
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.inode = st.st_ino;
  s.device = st.st_dev;
  s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return s;
}

std::optional<DiskStamp> stat_stamp(const std::string& path) {
  struct stat st {};
  // A NUL inside the path would cut c_str() short, and stat would describe some other file.
  if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return facts_of(st);
}

DiskStamp read_stamped(const std::string& path, std::string* bytes, std::uint64_t limit) {
  struct stat st {};
  Hasher hash;
  const std::uint64_t got = files::read_in_blocks(
      path,
      [&](std::string_view piece) {
        if (bytes) {
          // Relies on st being filled before the first piece arrives, so that one reservation
          // covers the whole file.
          if (bytes->empty()) bytes->reserve(static_cast<std::size_t>(st.st_size));
          bytes->append(piece);
        }
        hash.add(piece);
      },
      &st, limit);
  DiskStamp s = facts_of(st);
  // Cut short or grown while being read: what was read is no version the file held.
  if (got == s.size) s.hash = hash.hex();
  return s;
}

std::optional<DiskStamp> read_stamp(const std::string& path) {
  try {
    return read_stamped(path, nullptr);
  } catch (const FsError&) {
    return std::nullopt;
  }
}

DiskCheck check_disk(const std::string& path, const DiskStamp& was) {
  auto facts = stat_stamp(path);
  if (!facts) return {DiskState::gone, std::nullopt};
  if (facts->same_facts(was)) {
    // The file was not read, so the known hash is carried over to keep the returned stamp
    // complete.
    facts->hash = was.hash;
    return {DiskState::same, facts};
  }
  // Read once the facts moved, whatever the size: a change is described whole, so that the
  // record of a version the user chose to stand against takes a later touch for no change.
  auto now = read_stamp(path);
  if (!now) return {DiskState::gone, std::nullopt};
  // The emptiness tests matter: two unknown hashes would otherwise compare equal. After a mere
  // touch the result is same, while `now` holds the new facts.
  const bool same = !was.hash.empty() && now->size == was.size && !now->hash.empty() && now->hash == was.hash;
  return {same ? DiskState::same : DiskState::changed, now};
}

DiskCheck check_unrecorded(const std::string& path) {
  auto facts = stat_stamp(path);
  if (!facts) return {DiskState::gone, std::nullopt};
  // When the read fails, the facts from the stat stand without a hash and the state is still
  // changed, where check_disk() would say gone.
  if (auto now = read_stamp(path)) facts = std::move(now);
  return {DiskState::changed, facts};
}

nlohmann::ordered_json to_json(const DiskStamp& s) {
  return {{"size", s.size},          {"mtime_ns", std::to_string(s.mtime_ns)}, {"inode", big(s.inode)},
          {"device", big(s.device)}, {"ctime_ns", std::to_string(s.ctime_ns)}, {"hash", s.hash}};
}

std::optional<DiskStamp> stamp_from_json(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto field = [&](const char* k) { return j.contains(k) ? unbig(j.at(k)) : std::nullopt; };
  const auto size = field("size"), mtime = field("mtime_ns"), inode = field("inode"), device = field("device"),
             ctime = field("ctime_ns");
  // The five facts are required, the hash is not: without one, check_disk() can answer same only
  // while the facts are unmoved.
  if (!size || !mtime || !inode || !device || !ctime) return std::nullopt;
  DiskStamp s{*size, static_cast<std::int64_t>(*mtime), *inode, *device, static_cast<std::int64_t>(*ctime), ""};
  if (j.contains("hash") && j.at("hash").is_string()) s.hash = j.at("hash").get<std::string>();
  return s;
}

const char* state_name(DiskState s) {
  switch (s) {
    case DiskState::same: return "same";
    case DiskState::changed: return "changed";
    default: return "gone";
  }
}

}  // namespace pennoak::keep
