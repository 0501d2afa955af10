#pragma once
// Writing a package as a changed copy of another: every entry we do not touch goes into the
// new archive exactly as it came (its compressed bytes, CRC and time stamp), so macros,
// drawings, labels and whatever else the package holds survive without being understood.
#include <map>
#include <set>
#include <string>
#include <vector>

namespace pennoak::sheets {

class PackageWriter {
 public:
  // `source` is the archive whose entries are copied; "" for a package made from nothing.
  explicit PackageWriter(std::string source = "");

  // New bytes for a part. An existing entry (names compared case-insensitively, the stored
  // spelling kept) keeps its place in the archive; a new one goes after the others, in the
  // order put.
  void put(const std::string& part, std::string bytes);
  // The entry `part` of the archive at `from`, copied as it is stored there (never inflated),
  // in place of or after the entries as put() places new bytes.
  void copy_from(const std::string& part, const std::string& from);
  void remove(const std::string& part);
  bool changed(const std::string& part) const;

  // Writes the archive to `path` (created or replaced). FsError when it cannot be written,
  // Refusal when the source archive cannot be read.
  void write(const std::string& path) const;

 private:
  std::string source_;
  std::map<std::string, std::string> puts_;   // by lower-cased name
  std::map<std::string, std::string> copies_; // by lower-cased name: the archive to copy from
  std::vector<std::string> order_;            // names as first put
  std::set<std::string> removed_;             // lower-cased
};

}  // namespace pennoak::sheets
