// The file list of a search and the kind of each file.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "grep/grep.h"

namespace pennoak::grep {

// Entries are lower case with their dot, because they are compared with lowered names. An image or
// workbook extension belongs both here and in its own list below: missing here, a search by this
// list passes the file over; missing below, grep_kind takes it for text.
const std::vector<std::string> GREP_EXTS = {".md", ".markdown", ".txt", ".xlsx", ".xlsm", ".pdf", ".png",
                                            ".jpg", ".jpeg", ".bmp", ".gif", ".tif", ".tiff"};
const std::vector<std::string> GREP_IMAGE_EXTS = {".png", ".jpg", ".jpeg", ".bmp", ".gif", ".tif", ".tiff"};
const std::vector<std::string> GREP_BOOK_EXTS = {".xlsx", ".xlsm"};

namespace {

bool ends_with_any(const std::string& lower_name, const std::vector<std::string>& exts) {
  return std::any_of(exts.begin(), exts.end(), [&](const std::string& e) { return lower_name.ends_with(e); });
}

std::string lower_ext(std::string_view path) { return text::lower(files::extension(path)); }

bool in(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

enum class Entry { other, file, folder };

// What a folder entry is: links to files count as files; links to folders, FIFOs, devices
// and sockets are left alone (never opened).
Entry entry_kind(const std::string& folder, const dirent* e) {
  // The type in the directory entry usually spares a system call; only links and file systems that
  // report DT_UNKNOWN need the lstat below.
  unsigned char t = e->d_type;
  if (t == DT_REG) return Entry::file;
  if (t == DT_DIR) return Entry::folder;
  if (t != DT_LNK && t != DT_UNKNOWN) return Entry::other;
  const std::string path = files::join(folder, e->d_name);
  struct stat st {};
  // lstat does not follow links, so a real folder is told from a link to one. Following folder
  // links could send the recursion round in a loop.
  if (::lstat(path.c_str(), &st) != 0) return Entry::other;
  if (S_ISDIR(st.st_mode)) return Entry::folder;
  if (S_ISLNK(st.st_mode)) {
    // stat follows the link and overwrites st with its target; on failure errno must be read
    // before another call changes it.
    if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? Entry::file : Entry::other;
    // A link whose target cannot be examined (not one that leads nowhere) is listed: the
    // search then says why it could not be read, instead of passing over it in silence.
    return errno == ENOENT || errno == ENOTDIR ? Entry::other : Entry::file;
  }
  return S_ISREG(st.st_mode) ? Entry::file : Entry::other;
}

// Appends a folder's own matching files in sorted order, then those of each subfolder in turn:
// z.md comes before a/b.md.
void walk(const std::string& folder, bool recursive, bool top, const std::vector<std::string>& exts,
          std::vector<std::string>& out, std::vector<Unlisted>* unlisted, const std::function<bool()>& stop) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), ::closedir);
  if (!d) {
    // Saved at once, since later calls may change errno. Only a search of a single folder fails
    // here; a recursive one records the folder, if the caller passed a list, and goes on with the
    // rest.
    const int err = errno;
    if (top && !recursive) throw FsError::from_errno(err, folder);
    if (unlisted) unlisted->push_back({folder, err});
    return;
  }
  std::vector<std::string> names, subs;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // Asked for each entry, so a huge folder can be left midway. The exception unwinds the whole
    // recursion, the unique_ptr closes the directory, and no partial list is returned.
    if (stop && stop()) throw SearchStopped{};
    switch (entry_kind(folder, e)) {
      case Entry::file:
        // Names starting with ~$ are the lock files Office leaves beside an open document. Dot
        // files are listed, while dot folders are not entered.
        if (!n.starts_with("~$") && ends_with_any(text::lower(n), exts)) names.push_back(n);
        break;
      case Entry::folder:
        if (recursive && !n.starts_with('.')) subs.push_back(n);
        break;
      case Entry::other:
        break;
    }
  }
  // Closed before descending, so a deep tree does not hold one descriptor open per level.
  d.reset();
  // std::string compares bytes as unsigned: UTF-8 byte order is code-point order.
  std::sort(names.begin(), names.end());
  std::sort(subs.begin(), subs.end());
  for (const auto& n : names) out.push_back(files::join(folder, n));
  for (const auto& s : subs) walk(files::join(folder, s), recursive, false, exts, out, unlisted, stop);
}

}  // namespace

std::vector<std::string> grep_files(const std::string& folder, bool recursive, const std::vector<std::string>& exts,
                                    std::vector<Unlisted>* unlisted, const std::function<bool()>& stop) {
  std::vector<std::string> lowered;
  for (const auto& e : exts) lowered.push_back(text::lower(e));
  std::vector<std::string> out;
  walk(folder, recursive, true, lowered, out, unlisted, stop);
  return out;
}

bool is_image(std::string_view path) { return in(GREP_IMAGE_EXTS, lower_ext(path)); }
bool is_book(std::string_view path) { return in(GREP_BOOK_EXTS, lower_ext(path)); }
bool is_pdf(std::string_view path) { return lower_ext(path) == ".pdf"; }

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::text: return "text";
    case Kind::book: return "book";
    case Kind::pdf: return "pdf";
    case Kind::img_new: return "img_new";
    case Kind::img_cached: return "img_cached";
  }
  return "text";
}

std::string_view kind_label(Kind k) {
  switch (k) {
    case Kind::text: return "テキスト";
    case Kind::book: return "Excel";
    case Kind::pdf: return "PDF";
    case Kind::img_new: return "画像（初めて読む）";
    case Kind::img_cached: return "画像（控えあり）";
  }
  return "";
}

double kind_default_seconds(Kind k) {
  switch (k) {
    case Kind::text: return 0.01;
    case Kind::book: return 0.4;
    case Kind::pdf: return 0.4;
    case Kind::img_new: return 4.0;
    case Kind::img_cached: return 0.01;
  }
  return 0.01;
}

// Judged by the extension alone. Without a cache every image counts as new, and a name that is not
// an image, workbook or PDF counts as text.
Kind grep_kind(const std::string& path, GrepOcr* cache) {
  if (is_image(path)) return cache && cache->has_cache(path) ? Kind::img_cached : Kind::img_new;
  if (is_book(path)) return Kind::book;
  if (is_pdf(path)) return Kind::pdf;
  return Kind::text;
}

}  // namespace pennoak::grep
