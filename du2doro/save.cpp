// Saving a changed workbook: never half-written, and the label and custom metadata parts
// carried over from the workbook as it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>
#include <zip.h>

#include <climits>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "du2doro/du2doro.h"
#include "du2doro/internal.h"
#include "sheets/package.h"
#include "sheets/package_writer.h"
#include "sheets/workbook_writer.h"

namespace pennoak::du2doro {
namespace {

// Parts in these folders are copied across without being read. The single files in KEEP_FILES are
// loaded instead, because the save may write its own copy and the two must be compared.
constexpr std::string_view KEEP_FOLDERS[] = {"docMetadata/", "customXml/"};
constexpr std::string_view KEEP_FILES[] = {"docProps/custom.xml"};
// Thrown when the texts read for the carry-over pass METADATA_LIMIT.
struct OverLimit {};

const char* const REPLACE_FAILED = "元のブックを置き換えられません。\nExcel で開いたままになっていないか確認してください。";

bool kept_part(std::string_view name) {
  // Names ending in a slash are folder entries with no content to carry.
  if (name.ends_with("/")) return false;
  for (auto f : KEEP_FOLDERS)
    if (name.starts_with(f)) return true;
  for (auto f : KEEP_FILES)
    if (name == f) return true;
  return false;
}

bool keep_file(std::string_view name) {
  return std::find(std::begin(KEEP_FILES), std::end(KEEP_FILES), name) != std::end(KEEP_FILES);
}

bool ieq_prefix(std::string_view s, std::string_view head) {
  // Only s is lower-cased, so head must be given in lower case or nothing matches.
  return s.size() >= head.size() && text::lower_ascii(s.substr(0, head.size())) == head;
}

// Self-closing elements "<Name ... />" of the given name, any letter case.
std::vector<std::string> elements(std::string_view xml, std::string_view name) {
  std::vector<std::string> out;
  // The search runs on the lower-cased copy while the results are cut from xml at the same
  // offsets, so lower-casing must keep each byte in its place.
  const std::string lower = text::lower_ascii(xml);
  const std::string open = "<" + text::lower_ascii(name);
  for (std::size_t at = lower.find(open); at != std::string::npos; at = lower.find(open, at + 1)) {
    // A search for "Relationship" also finds the enclosing "<Relationships", which the test on the
    // following character passes over.
    const std::size_t after = at + open.size();
    // "\b": the name must end here.
    if (after < lower.size() && (std::isalnum(static_cast<unsigned char>(lower[after])) || lower[after] == '_')) continue;
    const std::size_t gt = xml.find('>', after);
    if (gt == std::string::npos) break;
    if (xml[gt - 1] != '/') continue;
    out.emplace_back(xml.substr(at, gt + 1 - at));
  }
  return out;
}

// Attributes: a word, "=", a double-quoted value; names lower-cased.
std::map<std::string, std::string> attrs(std::string_view tag) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  // A colon is not a word character, so a prefixed name such as "r:id" is stored under "id".
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  while (i < tag.size()) {
    if (!word(tag[i])) {
      ++i;
      continue;
    }
    const std::size_t n0 = i;
    while (i < tag.size() && word(tag[i])) ++i;
    std::size_t k = i;
    while (k < tag.size() && std::isspace(static_cast<unsigned char>(tag[k]))) ++k;
    if (k >= tag.size() || tag[k] != '=') continue;
    ++k;
    while (k < tag.size() && std::isspace(static_cast<unsigned char>(tag[k]))) ++k;
    if (k >= tag.size() || tag[k] != '"') {
      i = k;
      continue;
    }
    const std::size_t close = tag.find('"', k + 1);
    if (close == std::string_view::npos) break;
    // emplace keeps the first value when a name occurs twice.
    out.emplace(text::lower_ascii(tag.substr(n0, i - n0)), std::string(tag.substr(k + 1, close - k - 1)));
    i = close + 1;
  }
  return out;
}

std::string normalise(const std::string& base, const std::string& target) {
  // Targets are resolved as seen from a part inside base; the "x" only fills the place of that
  // part's file name. From "xl", "../customXml/item1.xml" becomes "customXml/item1.xml", the form
  // in which kept names are stored.
  return sheets::resolve_target(base.empty() ? "" : base + "/x", target);
}

// z stays null when the archive cannot be opened, and callers must test it before names or read.
// The archive is only read, so the destructor closes it by discarding.
struct ZipReader {
  zip_t* z = nullptr;
  explicit ZipReader(const std::string& path) {
    int err = 0;
    z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  }
  ~ZipReader() {
    if (z) zip_discard(z);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i)
      if (const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0)) out.emplace_back(name);
    return out;
  }
  // The entry's bytes, counted against `left`; OverLimit when they do not fit.
  std::optional<std::string> read(const std::string& name, std::uint64_t& left) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(z, name.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
    // The stated size is charged before anything is allocated or inflated, so an oversized entry
    // costs no memory. left belongs to the caller and runs down over several reads, which makes
    // the limit a total and not one per entry.
    if (st.size > left) throw OverLimit{};
    left -= st.size;
    zip_file_t* f = zip_fopen(z, name.c_str(), 0);
    if (!f) return std::nullopt;
    std::string out(static_cast<std::size_t>(st.size), '\0');
    const zip_int64_t got = zip_fread(f, out.data(), out.size());
    zip_fclose(f);
    // A short read counts as unreadable, so a truncated entry is never returned as if it were
    // whole.
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) return std::nullopt;
    return out;
  }
};

// A direct save to a file the system will not let us write is an access failure.
void check_writable(const std::string& path) {
  const std::string folder = files::parent(files::absolute(path));
  // For a file that does not exist yet, the right to write in its folder is what counts. Errors
  // other than the three tested below are left for the save itself to report.
  const std::string probe = files::exists(path) ? path : folder;
  if (::access(probe.c_str(), W_OK) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
    throw AccessFailure(std::string(std::strerror(errno)) + ": '" + path + "'");
}

}  // namespace

int sync_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  // An fsync error takes precedence over one from close; 0 means that both succeeded.
  return ::close(fd) == 0 || err ? err : errno;
}

void sync_folder_of(const std::string& path) {
  const int fd = ::open(files::parent(files::absolute(path)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure here is not reported: callers come here once the file is already in its final place.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  // stat follows links, so a link and the file it points at compare as the same.
  return !a.empty() && !b.empty() && ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool fault_at(const char* point) {
#ifdef PENNOAK_DU2DORO_TEST_FAULTS
  const char* v = std::getenv("PENNOAK_TEST_SAVE_FAULT");
  return v && std::strcmp(v, point) == 0;
#else
  (void)point;
  return false;
#endif
}

std::optional<MetadataParts> read_metadata_parts(const std::string& path) {
  if (path.empty() || !files::is_file(path)) return std::nullopt;
  try {
    ZipReader zip(path);
    if (!zip.z) return std::nullopt;
    // One allowance covers the kept files, the content types and every .rels entry read below.
    std::uint64_t left = METADATA_LIMIT;
    MetadataParts rec;
    rec.source = path;
    const auto names = zip.names();
    std::set<std::string> kept;
    for (const auto& n : names) {
      if (!kept_part(n)) continue;
      if (keep_file(n)) {
        auto bytes = zip.read(n, left);
        if (!bytes) return std::nullopt;
        rec.files[n] = std::move(*bytes);
      }
      rec.names.push_back(n);
      kept.insert(n);
    }
    if (rec.names.empty()) return std::nullopt;
    const auto types = zip.read("[Content_Types].xml", left);
    if (!types) return std::nullopt;
    const std::string ct = text::utf8_replace(*types);
    for (const auto& o : elements(ct, "Override")) {
      const auto a = attrs(o);
      auto it = a.find("partname");
      if (it == a.end()) continue;
      // Content types name parts from the root, as in "/customXml/itemProps1.xml", while archive
      // names have no leading slash. It is removed so that the two can be matched.
      std::string name = it->second;
      while (name.starts_with("/")) name.erase(0, 1);
      if (kept.count(name)) rec.types[name] = o;
    }
    for (const auto& n : names) {
      if (!n.ends_with(".rels")) continue;
      auto bytes = zip.read(n, left);
      if (!bytes) continue;
      // Two levels up: "_rels/.rels" belongs to the root, "xl/_rels/x.rels" to "xl".
      std::string base = files::parent(n);
      // For "xl/_rels/workbook.xml.rels" the parent is "xl/_rels", which is then cut to "xl". For
      // "_rels/.rels" the parent "_rels" has no slash left, so base becomes empty, the root.
      base = base == n || base == "/" ? "" : base;
      const auto slash = base.rfind('/');
      base = slash == std::string::npos ? "" : base.substr(0, slash);
      std::vector<std::string> hits;
      for (const auto& r : elements(text::utf8_replace(*bytes), "Relationship")) {
        const auto a = attrs(r);
        auto it = a.find("target");
        if (it == a.end() || it->second.empty()) continue;
        const std::string& t = it->second;
        // Targets with these prefixes lie outside the archive and cannot name a kept part.
        if (ieq_prefix(t, "http:") || ieq_prefix(t, "https:") || ieq_prefix(t, "file:")) continue;
        if (kept.count(normalise(base, t))) hits.push_back(r);
      }
      if (!hits.empty()) rec.rels.emplace_back(n, std::move(hits));
    }
    return rec;
  } catch (const OverLimit&) {
    // Both saves read the record before they write anything, so this refusal leaves the files on
    // disk untouched.
    throw Refusal(fmt::format("ブックの関係づけや付帯情報が大きすぎるため、書き込みをやめました（読むのは合わせて {} MB "
                              "までです）。\n\n{}",
                              METADATA_LIMIT >> 20, path));
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<std::string> write_metadata_parts(const std::string& path, const std::optional<MetadataParts>& record) {
  if (!record || record->names.empty()) return {};
  try {
    ZipReader zip(path);
    if (!zip.z) return {};
    std::uint64_t left = METADATA_LIMIT;
    const auto names = zip.names();
    const std::set<std::string> present(names.begin(), names.end());
    sheets::PackageWriter out(path);
    std::vector<std::string> added;
    bool rewrite = false;
    for (const auto& name : record->names) {
      const auto file = record->files.find(name);
      // A part from the kept folders that the saved file already has is left as the save wrote it;
      // only those in KEEP_FILES are compared further.
      if (present.count(name) && file == record->files.end()) continue;
      // Counted before the comparison below, so a part that survived the save unchanged is still
      // reported as carried, although it causes no rewrite.
      added.push_back(name);
      if (file == record->files.end()) {
        // Copied as stored in the workbook before the change: never inflated here.
        out.copy_from(name, record->source);
        rewrite = true;
        continue;
      }
      // A part the save kept byte for byte needs no second archive.
      if (present.count(name)) {
        auto now = zip.read(name, left);
        if (now && *now == file->second) continue;
      }
      out.put(name, file->second);
      rewrite = true;
    }
    if (added.empty()) return {};
    if (auto ct = zip.read("[Content_Types].xml", left)) {
      std::string text = text::utf8_replace(*ct);
      bool inserted = false;
      for (const auto& name : added) {
        auto it = record->types.find(name);
        if (it == record->types.end()) continue;
        // A part may have only one Override, so one the save already declared is not added again.
        if (text.find("\"/" + name + "\"") != std::string::npos) continue;
        const std::size_t at = text.find("</Types>");
        if (at == std::string::npos) continue;
        text.insert(at, it->second);
        inserted = true;
      }
      if (inserted) {
        out.put("[Content_Types].xml", text);
        rewrite = true;
      }
    }
    for (const auto& [entry, recorded] : record->rels) {
      const auto saved = zip.read(entry, left);
      std::string text = saved ? text::utf8_replace(*saved)
                               : std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                                             "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"></Relationships>");
      std::set<std::string> ids, targets;
      for (const auto& r : elements(text, "Relationship")) {
        const auto a = attrs(r);
        if (auto it = a.find("id"); it != a.end()) ids.insert(it->second);
        if (auto it = a.find("target"); it != a.end()) targets.insert(it->second);
      }
      std::string fresh;
      // Recorded ids may now belong to other relationships in the saved file, so each added one
      // gets a new id. Counting starts at 900 and steps over ids in use: with rId900 taken, the
      // first is rId901.
      int next = 900;
      for (const auto& r : recorded) {
        const auto a = attrs(r);
        auto t = a.find("target");
        // Targets are compared as written. One the save kept, or one just added from the record,
        // is not added twice.
        if (t == a.end() || targets.count(t->second)) continue;
        while (ids.count("rId" + std::to_string(next))) ++next;
        const std::string id = "rId" + std::to_string(next++);
        ids.insert(id);
        // Replace the element's first Id="..." (any letter case, spaces around "=").
        std::string el = r;
        const std::string lower = text::lower_ascii(el);
        for (std::size_t k = lower.find("id"); k != std::string::npos; k = lower.find("id", k + 1)) {
          // The attribute must follow blank space, so the letters "id" inside another name or a
          // value are not taken for it.
          if (k == 0 || !(std::isspace(static_cast<unsigned char>(lower[k - 1])))) continue;
          std::size_t e = k + 2;
          while (e < el.size() && std::isspace(static_cast<unsigned char>(el[e]))) ++e;
          if (e >= el.size() || el[e] != '=') continue;
          ++e;
          while (e < el.size() && std::isspace(static_cast<unsigned char>(el[e]))) ++e;
          if (e >= el.size() || el[e] != '"') continue;
          const std::size_t close = el.find('"', e + 1);
          if (close == std::string::npos) break;
          el = el.substr(0, k) + "Id=\"" + id + "\"" + el.substr(close + 1);
          break;
        }
        fresh += el;
        targets.insert(t->second);
      }
      // Nothing new for this entry means that it is not written at all, so no empty relationships
      // part is created.
      if (fresh.empty()) continue;
      std::size_t at = text.find("</Relationships>");
      if (at == std::string::npos) {
        // An empty element written as "<Relationships .../>".
        const std::size_t self = text.find("/>", text.find("<Relationships"));
        if (self == std::string::npos) continue;
        text = text.substr(0, self) + ">" + fresh + "</Relationships>" + text.substr(self + 2);
      } else {
        text.insert(at, fresh);
      }
      out.put(entry, text);
      rewrite = true;
    }
    if (rewrite) {
      // The new archive is built beside the saved one and renamed over it. If either step fails,
      // the workbook stays as the save left it, and the empty result tells the caller that nothing
      // was carried.
      const std::string rezip = path + ".rezip";
      try {
        out.write(rezip);
        if (::rename(rezip.c_str(), path.c_str()) != 0) throw FsError::from_errno(errno, path);
      } catch (...) {
        ::unlink(rezip.c_str());
        return {};
      }
    }
    return added;
  } catch (...) {
    return {};
  }
}

CarryResult save_as(sheets::WorkbookWriter& book, const std::string& path, const std::string& carry_from) {
  // The source by another spelling (a link, "./", another case) is still the source.
  if (!carry_from.empty() && (same_file(carry_from, path) || files::absolute(carry_from) == files::absolute(path)))
    return save_book(book, path, path);
  CarryResult r;
  // Read first, so a refusal comes before path is created or overwritten.
  const auto record = read_metadata_parts(carry_from);
  if (record)
    for (const auto& n : record->names) r.found.push_back(n);
  std::sort(r.found.begin(), r.found.end());
  // Turns missing write permission into an AccessFailure before the save starts, since this save
  // writes straight to path without a temporary file.
  check_writable(path);
  book.save(path);
  r.carried = write_metadata_parts(path, record);
  // The flush must follow the carry-over, which may have renamed a newly written archive to path.
  if (const int err = sync_file(path)) throw FsError::from_errno(err, path);
  sync_folder_of(path);
  return r;
}

CarryResult save_book(sheets::WorkbookWriter& book, const std::string& given, const std::string& carry_from) {
  // A link named as the workbook: the file it points at is replaced and the link stays.
  std::string path = given;
  struct stat link {};
  char resolved[PATH_MAX];
  // When the link points at nothing, realpath fails and path stays the link's own name.
  if (::lstat(given.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && ::realpath(given.c_str(), resolved)) path = resolved;
  CarryResult r;
  // An empty carry_from means the workbook itself. It has to be read now, since the rename at the
  // end replaces it.
  const auto record = read_metadata_parts(carry_from.empty() ? path : carry_from);
  if (record)
    for (const auto& n : record->names) r.found.push_back(n);
  std::sort(r.found.begin(), r.found.end());
  // The temporary file lies in the workbook's own folder because rename works only within one file
  // system.
  const std::string tmp = path + ".du2doro.tmp";
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  // A workbook marked read-only is not replaced behind its owner's back.
  if (existed && !(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) throw AccessFailure(REPLACE_FAILED);
  try {
    // Until the rename below, the workbook itself is not touched, so a failed write only has the
    // temporary file to remove.
    if (fault_at("write")) throw FsError::from_errno(ENOSPC, tmp);
    book.save(tmp);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // Must come before the owner and mode are set: the carry-over may replace the temporary file
  // with a new one, which would not have them. It also has to precede the flush, so that what is
  // flushed is the final content.
  r.carried = write_metadata_parts(tmp, record);
  if (existed) {
    // The new file keeps the workbook's owner and group where the system lets us, then its
    // mode (a change of owner clears the set-id bits).
    if (::chown(tmp.c_str(), st.st_uid, st.st_gid) != 0) (void)!::chown(tmp.c_str(), static_cast<uid_t>(-1), st.st_gid);
    ::chmod(tmp.c_str(), st.st_mode & 07777);
  }
  // Only a file known to be on the disk may take the workbook's place.
  if (const int err = fault_at("sync") ? EIO : sync_file(tmp)) {
    ::unlink(tmp.c_str());
    throw FsError::from_errno(err, tmp);
  }
  if (fault_at("kill")) ::raise(SIGKILL);
  // rename swaps the files in one step, so another program opening the workbook finds the old
  // content or the new, never a part of it.
  if (fault_at("rename") || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw AccessFailure(REPLACE_FAILED);
  }
  // The content is already flushed; this makes the rename itself last.
  sync_folder_of(path);
  return r;
}

}  // namespace pennoak::du2doro
