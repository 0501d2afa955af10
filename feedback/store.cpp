// Local copies: the report's text and images in a folder per report, marked as ours; at most
// 30 marked folders stay.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/base64.h"
#include "common/files.h"
#include "common/text.h"
#include "common/user_folders.h"
#include "feedback/feedback.h"
#include "feedback/internal.h"

namespace pennoak::feedback {
namespace {

constexpr std::string_view FORBIDDEN = "\\/:*?\"<>|\r\n\t";

bool forbidden(char c) { return FORBIDDEN.find(c) != std::string_view::npos; }

std::string replace_runs(std::string_view s, bool (*bad)(char)) {
  std::string out;
  bool in_run = false;
  for (char c : s) {
    if (bad(c)) {
      if (!in_run) out += '_';
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  return out;
}

std::string strip_chars(std::string s, std::string_view chars) {
  const std::size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

std::string folder_name(const std::string& app) {
  std::string ascii = strip_chars(replace_runs(app, [](char c) {
    return !(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) && c != '_' && c != '.' && c != '-';
  }), "_");
  if (!ascii.empty()) return ascii;
  std::string loose = strip_chars(replace_runs(app, forbidden), " ._");
  return loose.empty() ? "app" : loose;
}

std::string mime_by_name(const std::string& name) {
  const std::string ext = text::lower_ascii(files::extension(name));
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".webp") return "image/webp";
  return "image/png";
}

// A folder we may write into: ours, not a link. In a shared save_dir someone else's folder
// of the same name must not receive the report (nor a link lead it elsewhere).
bool own_dir(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

std::string write_all(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return std::strerror(errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "通常のファイルではありません";
  }
  int err = 0;
  std::size_t done = 0;
  while (!err && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else if (n == 0) err = ENOSPC;
    else done += static_cast<std::size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err) return "";
  ::unlink(path.c_str());  // a cut-short copy must not pass for the report
  return std::strerror(err);
}

namespace {

// A copy folder's name as made here: "<date>_<time>_<kind>" with "_<n>" for a second
// report in the same second; the kind holds no white space. A duplicate the user made in a
// file manager ("… (copy)", "… - コピー") carries the mark too but never this form.
bool copy_name_form(std::string_view name) {
  if (name.size() < 17 || name[8] != '_' || name[15] != '_') return false;
  for (std::size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14})
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  std::size_t i = 16;
  while (i < name.size()) {
    const char32_t c = text::next_code_point(name, i);
    if (text::is_space(c) || (c < 0x80 && forbidden(static_cast<char>(c)))) return false;
  }
  return true;
}

constexpr std::uint64_t MARK_LIMIT = 1024 * 1024;

// What a mark says: the place in the order of making, the folder's name as made and the
// image files the copy wrote. A mark of the first form holds the place alone.
struct Mark {
  unsigned long long order = 0;
  std::optional<std::string> name;
  std::vector<std::string> images;
};

std::optional<Mark> parse_mark(const std::string& bytes) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < bytes.size();) {
    const std::size_t nl = bytes.find('\n', start);
    lines.push_back(bytes.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    start = nl == std::string::npos ? bytes.size() : nl + 1;
  }
  if (lines.empty()) return std::nullopt;
  const std::string v = text::trim(lines[0]);
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  Mark m;
  m.order = std::stoull(v);
  if (lines.size() > 1) m.name = lines[1];
  for (std::size_t i = 2; i < lines.size(); ++i)
    if (!lines[i].empty()) m.images.push_back(lines[i]);
  return m;
}

// The mark of a copy folder of ours; nullopt for a folder that is not one (no mark, a
// link, someone else's, a name not of the form made here or not the one the mark records).
std::optional<Mark> mark_of(const std::string& root, const std::string& name) {
  const std::string dir = files::join(root, name);
  if (!copy_name_form(name) || !own_dir(dir)) return std::nullopt;
  const std::string path = files::join(dir, std::string(COPY_MARK));
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > MARK_LIMIT)
    return std::nullopt;
  std::optional<Mark> m;
  try {
    m = parse_mark(files::read_file(path, MARK_LIMIT));
  } catch (const std::exception&) {
  }
  if (m && m->name && *m->name != name) return std::nullopt;
  return m;
}

// Replaces the mark's bytes through its open descriptor (the lock stays with it).
bool rewrite_mark(int fd, std::string_view bytes) {
  if (::ftruncate(fd, 0) != 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return ::fsync(fd) == 0;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Removes a copy folder when no send holds it (its mark locked by another process or
// window) and it holds only what the copy wrote: the mark, the text, the draft and the
// images its mark names. Anything else (a file the user put in, a folder, a link) keeps the
// whole folder.
bool remove_copy(const std::string& dir, const std::string& name) {
  const std::string mark_path = files::join(dir, std::string(COPY_MARK));
  const Fd mark{::open(mark_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (mark.fd < 0 || ::flock(mark.fd, LOCK_EX | LOCK_NB) != 0) return false;
  // Read again under the lock: the mark may have been written since the folder was listed.
  struct stat st{};
  if (::fstat(mark.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > MARK_LIMIT) return false;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  if (::pread(mark.fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return false;
  const auto m = parse_mark(bytes);
  if (!m || (m->name && *m->name != name)) return false;
  std::vector<std::string> names;
  try {
    names = files::list_dir(dir);
  } catch (const std::exception&) {
    return false;
  }
  for (const std::string& n : names) {
    const bool written = n == COPY_MARK || n == "本文.txt" || n == "問合せ.eml" ||
                         std::find(m->images.begin(), m->images.end(), n) != m->images.end();
    struct stat fst{};
    if (!written || ::lstat(files::join(dir, n).c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) return false;
  }
  for (const std::string& n : names)
    if (n != COPY_MARK) ::unlink(files::join(dir, n).c_str());
  ::unlink(mark_path.c_str());
  return ::rmdir(dir.c_str()) == 0;
}

// The next place in the order of making: one past the highest mark in the folder.
unsigned long long next_mark(const std::string& root) {
  unsigned long long top = 0;
  try {
    for (const std::string& n : files::list_dir(root))
      if (auto m = mark_of(root, n)) top = std::max(top, m->order);
  } catch (const std::exception&) {
  }
  return top + 1;
}

}  // namespace

std::string clean_name(std::string_view name) {
  std::string n = text::trim(name);
  if (n.empty()) n = "image.png";
  n = replace_runs(n, forbidden);
  // A name of dots alone would name the folder itself or its parent.
  if (n.empty() || n.find_first_not_of('.') == std::string::npos) return "image.png";
  return n;
}

std::string save_dir(const Config& cfg) {
  const std::string set = text::trim(cfg.get("save_dir"));
  if (!set.empty()) {
    std::string dir = files::expand_home(files::expand_env(set));
    // A relative folder belongs to the program's user files, wherever it was started from:
    // beside a folder version, in a packaged program's data folder (never the system's).
    if (!dir.starts_with('/')) {
      const std::string here = hooks().here;
      if (!here.empty()) dir = files::join(user_folders::for_program(here, user_folders::Kind::data), dir);
    }
    return dir;
  }
  if (user_folders::packaged(hooks().here))
    return files::join(user_folders::for_program(hooks().here, user_folders::Kind::data), "feedback");
  // A folder version: an absolute $LOCALAPPDATA, else the XDG data folder; never a shared one.
  std::string base;
  if (const char* v = std::getenv("LOCALAPPDATA"); v && *v == '/') base = v;
  else base = user_folders::base(user_folders::Kind::data);
  if (base.empty()) throw user_folders::NoHome();
  return files::join(files::join(base, folder_name(app_name_of(cfg))), "feedback");
}

std::optional<Decoded> decode_image(const json& image) {
  Decoded d;
  d.name = clean_name(field(image, "name"));
  std::string data = field(image, "data");
  std::string uri_type;
  if (data.starts_with("data:")) {
    const std::size_t comma = data.find(',');
    if (comma == std::string::npos) return std::nullopt;
    const std::string head = data.substr(5, comma - 5);
    if (!text::lower_ascii(head).ends_with(";base64")) return std::nullopt;
    uri_type = text::trim(head.substr(0, head.size() - 7));
    data.erase(0, comma + 1);
  }
  try {
    d.bytes = base64::decode(data);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  d.mime = text::trim(field(image, "mime"));
  if (d.mime.empty()) d.mime = uri_type;
  if (d.mime.empty()) d.mime = mime_by_name(d.name);
  return d;
}

Stored store(const Config& cfg, const json& payload, const std::string& subject, const std::string& body) {
  Stored s;
  std::string root;
  try {
    root = save_dir(cfg);
    // A packaged program's data folder is made private, as its other user files are.
    user_folders::made_for_program(hooks().here, user_folders::Kind::data);
  } catch (const user_folders::NoHome& e) {
    s.notes.push_back(std::string("控えを残せませんでした: ") + e.what());
    return s;
  }
  std::string kind;
  {
    const std::string k = text::trim(field(payload, "kind"));
    std::size_t i = 0;
    const std::string from = k.empty() ? std::string(KINDS[0]) : k;
    while (i < from.size()) {
      const std::size_t at = i;
      const char32_t c = text::next_code_point(from, i);
      if (text::is_space(c) || (c < 0x80 && forbidden(static_cast<char>(c)))) continue;
      kind.append(from, at, i - at);
    }
    if (kind.empty()) kind = "報告";
  }
  // Each report gets a folder of its own, made here and now: a second report in the same
  // second gets "_2", never the first one's folder.
  const std::string stamp = files::join(root, local_time("%Y%m%d_%H%M%S") + "_" + kind);
  std::string folder;
  std::string crlf;
  for (char c : subject + "\n\n" + body) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  bool made = false;
  int mark = -1;
  std::string mark_head;
  try {
    files::make_dirs(root);
    for (int n = 1; n < 1000 && folder.empty(); ++n) {
      const std::string candidate = n == 1 ? stamp : stamp + "_" + std::to_string(n);
      if (::mkdir(candidate.c_str(), 0777) == 0) folder = candidate;
      else if (errno != EEXIST) break;
    }
    // The mark is locked before it says anything, and stays locked while the report is
    // being sent: no prune, in this process or another, takes the copy from under the send.
    if (!folder.empty() && own_dir(folder))
      mark = ::open(files::join(folder, std::string(COPY_MARK)).c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (mark >= 0) {
      s.lock = std::shared_ptr<const int>(new int(mark), [](const int* fd) {
        ::close(*fd);
        delete fd;
      });
      mark_head = std::to_string(next_mark(root)) + "\n" + files::file_name(folder) + "\n";
      made = ::flock(mark, LOCK_EX) == 0 && rewrite_mark(mark, mark_head) &&
             write_all(files::join(folder, "本文.txt"), crlf).empty();
    }
  } catch (const std::exception&) {
  }
  if (!made) {
    s.lock.reset();
    s.notes.push_back("控えを残せませんでした");
    return s;
  }
  s.folder = folder;
  const json* images = payload.is_object() && payload.contains("images") ? &payload["images"] : nullptr;
  std::uint64_t total = 0;
  if (images && images->is_array()) {
    std::size_t n = 0;
    for (const json& im : *images) {
      ++n;
      auto d = decode_image(im);
      if (!d) {
        s.notes.push_back("画像 " + std::to_string(n) + " を読み取れませんでした");
        continue;
      }
      if (d->bytes.empty()) continue;
      if (d->bytes.size() > IMAGE_LIMIT) {
        s.notes.push_back(d->name + " は大きすぎるので外しました");
        continue;
      }
      if (total + d->bytes.size() > TOTAL_LIMIT) {
        s.notes.push_back(d->name + " 以降は合計が大きすぎるので外しました");
        break;
      }
      char prefix[16];
      std::snprintf(prefix, sizeof prefix, "%02zu_", n);
      const std::string path = files::join(folder, prefix + d->name);
      if (!write_all(path, d->bytes).empty()) {
        s.notes.push_back(d->name + " を控えに置けませんでした");
        continue;
      }
      total += d->bytes.size();
      s.files.push_back({path, d->name, d->mime});
    }
  }
  // The mark names the images written, so a prune takes these and nothing the user adds.
  if (!s.files.empty()) {
    std::string listed = mark_head;
    for (const Attachment& a : s.files) listed += files::file_name(a.path) + "\n";
    rewrite_mark(mark, listed);
  }
  return s;
}

void prune(const std::string& root, std::size_t keep, const std::string& in_hand) {
  std::vector<std::pair<unsigned long long, std::string>> copies;
  try {
    for (const std::string& n : files::list_dir(root))
      if (auto m = mark_of(root, n)) copies.emplace_back(m->order, n);
  } catch (const std::exception&) {
    return;
  }
  if (copies.size() <= keep) return;
  // Earliest made first; the names' time stamps are not trusted (a clock set back or ahead).
  // Only those beyond the newest `keep` may go: one that cannot (the user's files in it, a
  // send still under way) stays, and no newer copy goes in its place.
  std::sort(copies.begin(), copies.end());
  copies.resize(copies.size() - keep);
  for (const auto& [mark, name] : copies) {
    const std::string dir = files::join(root, name);
    if (!in_hand.empty() && dir == in_hand) continue;
    remove_copy(dir, name);
  }
}

}  // namespace pennoak::feedback
