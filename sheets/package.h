#pragma once
// The zip package under a workbook: bounded part reading and relationships. Shared by the
// reader and the writer of this folder.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace pennoak::sheets {

struct Relationship {
  std::string id;
  std::string type;    // the full type URI
  std::string target;  // package path, resolved against the source part ("" when external)
};

class Package {
 public:
  // Refusal when the file is not a zip archive or is damaged; FsError when it cannot be read.
  explicit Package(const std::string& path);
  ~Package();
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  const std::string& path() const { return path_; }
  // Part names compare case-insensitively, as in the packaging rules.
  bool has(std::string_view part) const;
  // Uncompressed size as the archive declares it.
  std::uint64_t declared_size(std::string_view part) const;
  // The whole part; Refusal when it is missing, damaged or larger than `limit`.
  std::string read(std::string_view part, std::uint64_t limit) const;
  // The part in chunks; the callback returns false to stop. Refusal as for read(); the
  // limit also counts the bytes actually inflated.
  void stream(std::string_view part, std::uint64_t limit,
              const std::function<bool(const char*, std::size_t)>& chunk) const;
  // As stream(), for large parts, in pieces of AHEAD_PIECE bytes: a part up to `whole` bytes
  // is inflated whole first (much faster than in pieces); a larger one, or one beyond
  // WHOLE_IN_FLIGHT, is inflated on a second thread a few pieces ahead of the callback,
  // which runs on the calling thread. Either way the callback gets the same pieces. Failures
  // of either side reach the caller.
  void stream_ahead(std::string_view part, std::uint64_t limit, std::uint64_t whole,
                    const std::function<bool(const char*, std::size_t)>& chunk) const;
  // Bytes of all parts being inflated whole at once (stream_ahead), by every package of the
  // process: memory stays bounded when several sheets are read together.
  static constexpr std::uint64_t WHOLE_IN_FLIGHT = 48ull << 20;
  // Bytes per piece handed over by stream_ahead() (the last piece may be shorter).
  static constexpr std::size_t AHEAD_PIECE = 256 << 10;
  // The relationships of `part` ("" for the package's own); empty when it has none.
  std::vector<Relationship> relationships(std::string_view part, std::uint64_t limit) const;

 private:
  // The part read in pieces of `size` bytes (the last may be shorter), each into the buffer
  // `buffer` gives; Refusal as for stream().
  void read_pieces(std::string_view part, std::uint64_t limit, std::size_t size, const std::function<char*()>& buffer,
                   const std::function<bool(const char*, std::size_t)>& chunk) const;
  // The part inflated whole and handed to `chunk` in pieces as stream_ahead() does, when it is at most `whole`
  // bytes and fits WHOLE_IN_FLIGHT; false (nothing called) when it must be streamed instead,
  // also when its data, size or checksum do not match the archive's directory: the streamed
  // read then decides, as it would have without this one.
  bool read_whole(std::string_view part, std::uint64_t limit, std::uint64_t whole,
                  const std::function<bool(const char*, std::size_t)>& chunk) const;
  // Index of a part by name, case-insensitively; -1 when missing.
  std::int64_t locate(std::string_view part) const;

  std::string path_;
  ::zip* zip_ = nullptr;
  // Lower-case names, made on the first lookup that the exact (hashed) one misses: libzip
  // looks names up case-insensitively by a linear search.
  struct FoldedNames;
  mutable std::unique_ptr<FoldedNames> folded_;
  mutable std::once_flag folded_once_;
};

// "xl/_rels/workbook.xml.rels" for "xl/workbook.xml"; "_rels/.rels" for "".
std::string rels_part_of(std::string_view part);
// `target` of a relationship of `source`, as a package path without a leading "/".
std::string resolve_target(std::string_view source, std::string_view target);
// Refuses XML carrying a document type declaration: entities are never expanded here.
void refuse_doctype(std::string_view xml, const std::string& book, std::string_view part);
// The text after the namespace prefix: "x:sheet" gives "sheet".
std::string_view local_name(std::string_view qname);
// _xHHHH_ escapes of OOXML strings decoded in place.
void decode_escapes(std::string& s);

// Messages of a damaged package.
std::string damaged_message(const std::string& book, std::string_view detail);
std::string too_large_message(const std::string& book, std::string_view part, std::uint64_t limit);

}  // namespace pennoak::sheets
